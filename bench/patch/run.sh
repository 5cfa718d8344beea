#!/usr/bin/env bash
# Status patch round trip: our serial patcher against `kubectl patch
# --subresource=status --type=merge` writing the same condition change, both
# against the development cluster. Prints milliseconds per round and the ratio.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$top/build}"
count="${COUNT:-200}"
work="$(mktemp -d)"
trap 'kill "$dc" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --crd-dir "$top/config/crd" --no-controllers >"$work/devcluster.out" 2>&1 &
dc=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
cat <<YAML | kubectl apply -f - >/dev/null
apiVersion: source.belzin/v1
kind: GitRepository
metadata: {name: bench, namespace: default}
spec: {url: "https://git.example/app", interval: 1m0s}
YAML
kubectl wait --for=create gitrepository/bench --timeout=10s >/dev/null 2>&1 || true

ours=$("$build/bench/patch/patch_bench" "$work/kubeconfig" bench "$count")

start=$(date +%s%N)
for i in $(seq "$count"); do
  kubectl patch gitrepository bench --subresource=status --type=merge \
    -p "{\"status\":{\"conditions\":[{\"type\":\"Ready\",\"status\":\"True\",\"reason\":\"Succeeded\",\"message\":\"round $i\",\"lastTransitionTime\":\"2024-01-01T00:00:00Z\"}]}}" >/dev/null
done
end=$(date +%s%N)
theirs=$(awk -v s="$start" -v e="$end" -v n="$count" 'BEGIN { printf "%.3f", (e - s) / 1e6 / n }')

echo "serial patcher:         $ours ms per round ($count rounds)"
echo "kubectl patch (status): $theirs ms per round"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/kubectl: %.3f\n", a / b }'
