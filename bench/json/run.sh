#!/usr/bin/env bash
# Heap per parsed object against its JSON size, and reading a 10 MB List with
# platform/json against Python's json module, both in-process on the same text
# (alternating processes; medians). Ratios below 1 mean ours is faster.
# Environment: BUILD_DIR (default build), RUNS (5), ITERATIONS (5), SIZE_MB (10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
iterations=${ITERATIONS:-5}
size=${SIZE_MB:-10}
cmake --build "$build" --target bench_json >/dev/null || { echo "build of bench_json failed" >&2; exit 1; }
driver="$build/bench/json/bench_json"

echo "== heap per cached object"
"$driver" heap

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" gen "$size" "$work/list.json"
echo "== reading a $(($(stat -c %s "$work/list.json") / 1000000)) MB List (median of $runs alternating runs of $iterations parses)"
ours=() theirs=()
for _ in $(seq "$runs"); do
  ours+=("$("$driver" read "$work/list.json" "$iterations")")
  theirs+=("$(/usr/bin/python3 "$here/read.py" "$work/list.json" "$iterations")")
done
/usr/bin/python3 - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
ratio = statistics.median(a / b for a, b in zip(ours, theirs))
print(f"platform/json {statistics.median(ours) * 1000:8.1f} ms   python json {statistics.median(theirs) * 1000:8.1f} ms   ratio {ratio:.2f}")
PY
