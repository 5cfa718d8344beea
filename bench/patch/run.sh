#!/usr/bin/env bash
# Status patch round trip: our serial patcher against a keep-alive Python
# client making the same read and status merge patch (keepalive.py), both
# warm, alternating, against the development cluster; `kubectl patch
# --subresource=status --type=merge` (a process per patch) for reference.
# Prints milliseconds per round and the ratio.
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

# Warm clients against each other, alternating, median of five.
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_runs=() python_runs=()
for _ in 1 2 3 4 5; do
  ours_runs+=("$("$build/bench/patch/patch_bench" "$work/kubeconfig" bench "$count")")
  python_runs+=("$(python3 "$top/bench/patch/keepalive.py" "$work/kubeconfig" bench "$count")")
done
ours=$(median "${ours_runs[@]}")
python=$(median "${python_runs[@]}")

# kubectl starts a process per patch: shown for reference only.

start=$(date +%s%N)
for i in $(seq "$count"); do
  kubectl patch gitrepository bench --subresource=status --type=merge \
    -p "{\"status\":{\"conditions\":[{\"type\":\"Ready\",\"status\":\"True\",\"reason\":\"Succeeded\",\"message\":\"round $i\",\"lastTransitionTime\":\"2024-01-01T00:00:00Z\"}]}}" >/dev/null
done
end=$(date +%s%N)
theirs=$(awk -v s="$start" -v e="$end" -v n="$count" 'BEGIN { printf "%.3f", (e - s) / 1e6 / n }')

echo "serial patcher:                 $ours ms per round ($count rounds, median of 5)"
echo "Python keep-alive client:       $python ms per round"
awk -v a="$ours" -v b="$python" 'BEGIN { printf "ratio ours/python: %.3f\n", a / b }'
echo "kubectl patch, a process each:  $theirs ms per round (reference)"
