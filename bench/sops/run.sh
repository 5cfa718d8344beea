#!/usr/bin/env bash
# Times the decryption of a 1 MB YAML document with 10,000 encrypted values
# (one age key) by platform/sops against the sops-age npm package reading the
# same file, both as whole processes. Ratios below 1 mean ours is faster.
# Environment: BUILD_DIR (default build), RUNS (5), VALUES (10000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
values=${VALUES:-10000}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_sops_decrypt >/dev/null 2>&1 || { echo "build of bench_sops_decrypt failed" >&2; exit 1; }
driver="$build/bench/sops/bench_sops_decrypt"
oracle="$root/test/sops/oracle.mjs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
age-keygen -o "$work/key.txt" 2>/dev/null
recipient=$(age-keygen -y "$work/key.txt")
identity=$(grep '^AGE-SECRET-KEY-' "$work/key.txt")
# 10,000 values of about 100 bytes each: 1 MB of YAML before encryption.
/usr/bin/python3 -c '
import sys
n = int(sys.argv[1])
with open(sys.argv[2], "w") as f:
    for i in range(n):
        f.write("key%05d: %s\n" % (i, ("value-%05d-" % i) * 8))
' "$values" "$work/plain.yaml"
"$driver" encrypt "$work/plain.yaml" "$work/enc.yaml" "$recipient"
ls -l "$work/plain.yaml" "$work/enc.yaml" | awk '{print $5, $9}'

# Both readers must give the same data.
ours=$("$driver" decrypt "$work/enc.yaml" "$work/key.txt" json | /usr/bin/python3 -c 'import sys, json; print(json.dumps(json.load(sys.stdin), sort_keys=True))')
theirs=$(cd "$root/test/sops" && SOPS_AGE_KEY="$identity" node "$oracle" yaml < "$work/enc.yaml" | /usr/bin/python3 -c 'import sys, json; print(json.dumps(json.load(sys.stdin), sort_keys=True))')
[ "$ours" = "$theirs" ] || { echo "the two readers disagree" >&2; exit 1; }

export SOPS_AGE_KEY="$identity"
/usr/bin/python3 "$root/bench/yaml/compare.py" "$runs" \
  "sops decrypt" "$driver decrypt $work/enc.yaml $work/key.txt" \
  "sh -c 'cd $root/test/sops && node $oracle yaml < $work/enc.yaml'"
