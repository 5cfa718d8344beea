#!/usr/bin/env bash
# Heap per cached object against its JSON size (the informer store's form and
# the Json tree), and reading a 10 MB List with Document::Parse, with Parse
# and with Python's json module, all in-process on the same text (alternating
# processes; medians). Ratios below 1 mean the first named is faster.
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
document=() parse=() python=()
for _ in $(seq "$runs"); do
  document+=("$("$driver" read "$work/list.json" "$iterations" document)")
  parse+=("$("$driver" read "$work/list.json" "$iterations" json)")
  python+=("$(/usr/bin/python3 "$here/read.py" "$work/list.json" "$iterations")")
done
/usr/bin/python3 - "${document[*]}" "${parse[*]}" "${python[*]}" <<'PY'
import statistics, sys
document, parse, python = ([float(x) for x in arg.split()] for arg in sys.argv[1:4])
def ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))
print(f"Document::Parse {statistics.median(document) * 1000:7.1f} ms   "
      f"Parse {statistics.median(parse) * 1000:7.1f} ms   "
      f"python json {statistics.median(python) * 1000:7.1f} ms")
print(f"ratio Document::Parse/python {ratio(document, python):.2f}   "
      f"Document::Parse/Parse {ratio(document, parse):.2f}   Parse/python {ratio(parse, python):.2f}")
PY
