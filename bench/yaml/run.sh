#!/usr/bin/env bash
# Compares the project's YAML and JSON readers with Python's on a generated
# multi-document Kubernetes manifest stream (default 10 MB):
#   YAML: platform/yaml vs PyYAML with libyaml's C loader (yaml.CSafeLoader)
#   JSON: platform/json vs Python's json module
# Ratios below 1 mean ours is faster. Environment: BUILD_DIR (default
# build), RUNS (5), SIZE_MB (10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
size=${SIZE_MB:-10}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_yaml_read >/dev/null 2>&1 || { echo "build of bench_yaml_read failed" >&2; exit 1; }
driver="$build/bench/yaml/bench_yaml_read"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/gen_manifests.py" "$size" "$work/m.yaml" "$work/m.json"
ls -l "$work/m.yaml" "$work/m.json" | awk '{print $5, $9}'

py_yaml="import sys, yaml; print(len(list(yaml.load_all(open(sys.argv[1]), Loader=yaml.CSafeLoader))))"
py_json="import sys, json; print(len(json.load(open(sys.argv[1]))))"

# Both sides must read the same number of documents.
[ "$("$driver" yaml "$work/m.yaml")" = "$(/usr/bin/python3 -c "$py_yaml" "$work/m.yaml")" ]
[ "$("$driver" json "$work/m.json")" = "$(/usr/bin/python3 -c "$py_json" "$work/m.json")" ]

/usr/bin/python3 "$here/compare.py" "$runs" \
  "yaml read" "$driver yaml $work/m.yaml" "/usr/bin/python3 -c '$py_yaml' $work/m.yaml" \
  "json read" "$driver json $work/m.json" "/usr/bin/python3 -c '$py_json' $work/m.json"
