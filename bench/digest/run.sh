#!/usr/bin/env bash
# Times qvsum against sha256sum and b3sum on one file (1 GiB of random bytes
# by default), as a user would run them, and prints the median wall time of
# each and the ratio ours/theirs (below 1 means we are faster).
#
#   bench/digest/run.sh [BUILD_DIR] [RUNS]
#
# b3sum uses every processor by default; the single-thread rows compare it
# with --num-threads 1 against qvsum's single-thread mode.
set -euo pipefail

build=${1:-build}
runs=${2:-7}
qvsum=$build/bench/digest/qvsum
file=${QV_BENCH_FILE:-/tmp/qv-digest-bench-1g.bin}

if [ ! -x "$qvsum" ]; then
  echo "run.sh: $qvsum not built (cmake --build $build --target bench_digest_qvsum)" >&2
  exit 1
fi
if [ ! -f "$file" ]; then
  head -c $((1 << 30)) /dev/urandom >"$file"
fi
cat "$file" >/dev/null  # into the page cache, as for every timed run

# Median wall seconds of `runs` runs after one warm-up.
median() {
  local times=() start end
  "$@" >/dev/null
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

compare() {
  local name=$1 ours=$2 theirs=$3
  local a b
  a=$(median $ours)
  b=$(median $theirs)
  printf '%-28s ours %7.3fs  theirs %7.3fs  ratio %.2f\n' "$name" "$a" "$b" "$(echo "$a / $b" | bc -l)"
}

echo "file: $file ($(stat -c %s "$file") bytes), $runs runs each, median wall time"
compare "sha256 vs sha256sum" "$qvsum --algo sha256 $file" "sha256sum $file"
compare "blake3 vs b3sum" "$qvsum --algo blake3 $file" "b3sum $file"
compare "blake3 vs b3sum, 1 thread" "$qvsum --algo blake3 --num-threads 1 $file" \
  "b3sum --num-threads 1 $file"
