#!/usr/bin/env bash
# Server-side apply of N mixed objects (a Namespace, then ConfigMaps, Secrets,
# ServiceAccounts, Services and Deployments) against the development cluster:
# our staged apply (ssa_apply, CONCURRENCY dry-runs at once) against
# `kubectl apply --server-side -f` of the same manifests in a second
# namespace, first apply and unchanged re-apply, as wall-time ratios.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$top/build}"
n="${N:-1000}"
concurrency="${CONCURRENCY:-4}"
work="$(mktemp -d)"
trap 'kill "$dc" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" >"$work/dc.out" 2>&1 &
dc=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig" HOME="$work"

manifests() {
  local ns="$1"
  printf "apiVersion: v1\nkind: Namespace\nmetadata: {name: %s}\n" "$ns"
  for i in $(seq "$((n - 1))"); do
    case $((i % 5)) in
    0) printf -- "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-%d, namespace: %s, labels: {app: a%d}}\ndata: {key: \"value-%d\", other: \"x\"}\n" "$i" "$ns" "$i" "$i" ;;
    1) printf -- "---\napiVersion: v1\nkind: Secret\nmetadata: {name: s-%d, namespace: %s}\nstringData: {password: \"p-%d\"}\n" "$i" "$ns" "$i" ;;
    2) printf -- "---\napiVersion: v1\nkind: ServiceAccount\nmetadata: {name: sa-%d, namespace: %s}\n" "$i" "$ns" ;;
    3) printf -- "---\napiVersion: v1\nkind: Service\nmetadata: {name: svc-%d, namespace: %s}\nspec: {selector: {app: a%d}, ports: [{port: 80, targetPort: 8080}]}\n" "$i" "$ns" "$i" ;;
    4) printf -- "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d-%d, namespace: %s}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: a%d}}\n  template:\n    metadata: {labels: {app: a%d}}\n    spec: {containers: [{name: app, image: nginx, ports: [{containerPort: 8080}]}]}\n" "$i" "$ns" "$i" "$i" ;;
    esac
  done
}
manifests ours >"$work/ours.yaml"
manifests theirs >"$work/theirs.yaml"

seconds() { date +%s.%N; }
timed() {
  local t0 t1
  t0=$(seconds)
  "$@" >"$work/last.out"
  t1=$(seconds)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

kubectl_apply() { kubectl apply --server-side --validate=false -f "$work/theirs.yaml"; }
ours_apply() { "$build/bench/ssa/ssa_apply" "$work/kubeconfig" "$work/ours.yaml" "$concurrency"; }

echo "== $n objects, first apply"
k1=$(timed kubectl_apply)
o1=$(timed ours_apply)
echo "   ours: $(cat "$work/last.out")"
echo "== $n objects, unchanged re-apply"
k2=$(timed kubectl_apply)
o2=$(timed ours_apply)
echo "   ours: $(cat "$work/last.out")"

printf "%-22s %10s %10s %8s\n" "" "ours (s)" "kubectl (s)" "ratio"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf "%-22s %10.3f %10.3f %8s\n" "first apply" "$o1" "$k1" "$(ratio "$o1" "$k1")"
printf "%-22s %10.3f %10.3f %8s\n" "unchanged re-apply" "$o2" "$k2" "$(ratio "$o2" "$k2")"
