#!/usr/bin/env bash
# Times qvsum against `openssl dgst -sha256` (and sha256sum) and b3sum on one
# file (1 GiB of random bytes by default), as a user would run them,
# alternating the two sides, and prints the median wall time of each and the
# ratio ours/theirs (below 1 means we are faster).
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

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median_of() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Runs the two commands alternately, `runs` times each after one warm-up of
# each, and prints their median wall times and the ratio.
compare() {
  local name=$1 ours=$2 theirs=$3
  local a=() b=()
  $ours >/dev/null
  $theirs >/dev/null
  for ((i = 0; i < runs; i++)); do
    a+=("$(seconds_of $ours)")
    b+=("$(seconds_of $theirs)")
  done
  local ma mb
  ma=$(median_of "${a[@]}")
  mb=$(median_of "${b[@]}")
  printf '%-36s ours %7.3fs  theirs %7.3fs  ratio %.2f\n' "$name" "$ma" "$mb" "$(echo "$ma / $mb" | bc -l)"
}

echo "file: $file ($(stat -c %s "$file") bytes), $runs runs each, median wall time"
# OpenSSL uses the processor's SHA extensions as we do; coreutils'
# sha256sum does not, so it is shown for reference only.
compare "sha256 vs openssl dgst -sha256" "$qvsum --algo sha256 $file" "openssl dgst -sha256 $file"
compare "sha256 vs sha256sum (reference)" "$qvsum --algo sha256 $file" "sha256sum $file"
compare "blake3 vs b3sum" "$qvsum --algo blake3 $file" "b3sum $file"
compare "blake3 vs b3sum, 1 thread" "$qvsum --algo blake3 --num-threads 1 $file" \
  "b3sum --num-threads 1 $file"
