#!/usr/bin/env bash
# Health polling of N Deployments (each with its ReplicaSet and Pod) through
# the caching cluster reader, against polling the same lists with
# `kubectl get -o json` until every Deployment is Available, both against the
# development cluster: time to Current from a fresh apply, and one poll's
# cost (our steady-state cycle's CPU against one `kubectl get` process).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$top/build}"
n="${N:-1000}"
work="$(mktemp -d)"
trap 'kill "$dc" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" >"$work/dc.out" 2>&1 &
dc=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
deployments() {
  for i in $(seq "$n"); do
    cat <<YAML
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: app-$i, namespace: $1}
spec:
  replicas: 1
  selector: {matchLabels: {app: app-$i}}
  template:
    metadata: {labels: {app: app-$i}}
    spec: {containers: [{name: app, image: nginx}]}
YAML
  done
}
for ns in bench theirs; do
  printf "apiVersion: v1\nkind: Namespace\nmetadata: {name: %s}\n" "$ns" | kubectl apply -f - >/dev/null
  deployments "$ns" >"$work/$ns.yaml"
done

# Both sides start right after their Deployments are applied and stop when
# every Deployment is Available: the same simulated controllers, the same
# objects read (Deployments, ReplicaSets, Pods).
kubectl apply --server-side -f "$work/bench.yaml" >/dev/null
echo "== our status poller (caching cluster reader)"
${PROFILE:-} /usr/bin/time -f "wall %e s, CPU %U+%S s" "$build/bench/kstatus/poll_bench" "$work/kubeconfig" bench 20 |
  tee "$work/ours.out"
[ "${SKIP_KUBECTL:-}" = 1 ] && exit 0

echo "== kubectl get deployments,replicasets,pods -o json until all Available (a process per poll)"
kubectl apply --server-side -f "$work/theirs.yaml" >/dev/null
start=$(date +%s.%N)
polls=0
until kubectl get deployments,replicasets,pods -n theirs -o json | python3 -c '
import json, sys
items = json.load(sys.stdin)["items"]
deps = [i for i in items if i["kind"] == "Deployment"]
ok = all(any(c["type"] == "Available" and c["status"] == "True"
             for c in d.get("status", {}).get("conditions", [])) for d in deps)
sys.exit(0 if deps and ok else 1)'; do
  polls=$((polls + 1))
done
end=$(date +%s.%N)
theirs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
ours=$(awk '/time until all Current/ { print $5 }' "$work/ours.out")
echo "time until all Available: $theirs s ($((polls + 1)) polls)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "time to Current, ours/kubectl: %.2f\n", a / b }'

# One poll's reads as a process against our steady-state cycle's CPU.
times=()
for _ in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  kubectl get deployments,replicasets,pods -n theirs -o json >/dev/null
  t1=$(date +%s.%N)
  times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
done
get=$(printf "%s\n" "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
cycle=$(awk '/CPU per cycle/ { print $4 / 1000 }' "$work/ours.out")
echo "one kubectl get of the same lists: $get s (median of 5); our cycle: $cycle s CPU"
awk -v a="$cycle" -v b="$get" 'BEGIN { printf "cycle ours/kubectl get: %.2f\n", a / b }'
