#!/usr/bin/env bash
# Health polling of N Deployments (each with its ReplicaSet and Pod) through
# the caching cluster reader, against `kubectl wait --for=condition=Available`
# on the same Deployments, both against the development cluster.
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
printf "apiVersion: v1\nkind: Namespace\nmetadata: {name: bench}\n" | kubectl apply -f - >/dev/null
for i in $(seq "$n"); do
  cat <<YAML
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: app-$i, namespace: bench}
spec:
  replicas: 1
  selector: {matchLabels: {app: app-$i}}
  template:
    metadata: {labels: {app: app-$i}}
    spec: {containers: [{name: app, image: nginx}]}
YAML
done >"$work/deployments.yaml"
kubectl apply --server-side -f "$work/deployments.yaml" >/dev/null

echo "== our status poller (caching cluster reader)"
${PROFILE:-} /usr/bin/time -f "wall %e s, CPU %U+%S s" "$build/bench/kstatus/poll_bench" "$work/kubeconfig" bench 20
[ "${SKIP_KUBECTL:-}" = 1 ] && exit 0
echo "== kubectl wait --for=condition=Available (same Deployments, already available)"
/usr/bin/time -f "wall %e s, CPU %U+%S s" \
  kubectl wait --for=condition=Available deployment --all -n bench --timeout=300s >/dev/null
