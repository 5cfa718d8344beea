#!/usr/bin/env bash
# Server-side apply of N mixed objects (a Namespace, then ConfigMaps, Secrets,
# ServiceAccounts, Services and Deployments) against the development cluster:
# our staged apply (ssa_apply) at concurrency 1 and at CONCURRENCY dry-runs
# at once, against `kubectl apply --server-side -f` of the same manifests in
# namespaces of their own; first apply and unchanged re-apply, medians of
# ROUNDS alternating rounds, as wall-time ratios (below 1: ours is faster),
# and the requests each side sent per object (from the cluster's request log,
# discovery included).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$top/build}"
n="${N:-1000}"
concurrency="${CONCURRENCY:-4}"  # velmont's "concurrent-ssa" default
rounds="${ROUNDS:-5}"
work="$(mktemp -d)"
trap 'kill "$dc" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --request-log "$work/requests.log" >"$work/dc.out" 2>&1 &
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
seconds() { date +%s.%N; }
logged() { wc -l <"$work/requests.log"; }
# Prints the seconds the command took; leaves the requests it sent per object
# in $work/last.requests.
timed() {
  local t0 t1 r0
  r0=$(logged)
  t0=$(seconds)
  "$@" >"$work/last.out"
  t1=$(seconds)
  awk -v a="$r0" -v b="$(logged)" -v n="$n" 'BEGIN { printf "%.2f", (b - a) / n }' >"$work/last.requests"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

kubectl_apply() { kubectl apply --server-side --validate=false -f "$1"; }
ours_apply() { "$build/bench/ssa/ssa_apply" "$work/kubeconfig" "$1" "$2"; }

# kubectl's discovery cache is warm before the first timed run, as ours is
# read once per process.
kubectl get namespaces >/dev/null

# Each round applies fresh copies (a first apply), then the same again
# (unchanged), for kubectl, ours at concurrency 1 and ours at the default;
# the order of the three rotates from round to round.
declare -A first again first_requests again_requests
sides=(kubectl c1 cdefault)
for round in $(seq "$rounds"); do
  for side in "${sides[@]}"; do manifests "$side-$round" >"$work/$side-$round.yaml"; done
  for k in 0 1 2; do
    side="${sides[$(((k + round) % 3))]}"
    file="$work/$side-$round.yaml"
    case "$side" in
    kubectl) run=(kubectl_apply "$file") ;;
    c1) run=(ours_apply "$file" 1) ;;
    cdefault) run=(ours_apply "$file" "$concurrency") ;;
    esac
    first[$side]+="$(timed "${run[@]}") "
    first_requests[$side]+="$(cat "$work/last.requests") "
    again[$side]+="$(timed "${run[@]}") "
    again_requests[$side]+="$(cat "$work/last.requests") "
  done
done

echo "== $n objects, median of $rounds alternating rounds (default concurrency $concurrency)"
printf "%-22s %10s %12s %12s %8s %8s\n" "" "kubectl (s)" "ours c=1 (s)" "ours c=$concurrency (s)" "ratio 1" "ratio $concurrency"
for phase in first again; do
  declare -n times="$phase"
  k=$(median ${times[kubectl]})
  o1=$(median ${times[c1]})
  od=$(median ${times[cdefault]})
  label=$([ "$phase" = first ] && echo "first apply" || echo "unchanged re-apply")
  printf "%-22s %10.3f %12.3f %12.3f %8s %8s\n" "$label" "$k" "$o1" "$od" "$(ratio "$o1" "$k")" "$(ratio "$od" "$k")"
done
echo "== requests per object (median)"
printf "%-22s %10s %12s %12s\n" "" "kubectl" "ours c=1" "ours c=$concurrency"
for phase in first again; do
  declare -n reqs="${phase}_requests"
  label=$([ "$phase" = first ] && echo "first apply" || echo "unchanged re-apply")
  printf "%-22s %10s %12s %12s\n" "$label" "$(median ${reqs[kubectl]})" "$(median ${reqs[c1]})" \
    "$(median ${reqs[cdefault]})"
done
