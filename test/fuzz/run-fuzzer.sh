#!/usr/bin/env bash
# Builds a libFuzzer target with clang++ (ASan + UBSan) and runs it for a fixed
# time over its seed corpus. Skipped (exit 77) when clang++ or the fuzzer
# runtime is missing. Sources are compiled once and again only when they or
# a header they include changed.
#
#   run-fuzzer.sh NAME SRC OUT SECONDS MAX_LEN CORPUS "PKG-CONFIG PACKAGES" SOURCE...
#
# SOURCE and CORPUS are absolute or relative to SRC, the source tree;
# "SOURCE|OPT,OPT" adds compiler options for that file alone.
set -euo pipefail
name="$1" src="$2" out="$3" seconds="$4" max_len="$5" corpus="$6" pkgs="$7"
shift 7

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: skipping the $name fuzzer"
  exit 77
fi
mkdir -p "$out/obj" "$out/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -I"$src" $(pkg-config --cflags $pkgs))

# True when the object is missing or older than its source or any header it
# included (from the dependency file the compiler wrote next to it): a stale
# object would mix old and new class layouts.
stale() {
  local s="$1" o="$2" dep
  [ -f "$o" ] && [ -f "$o.d" ] && [ ! "$s" -nt "$o" ] || return 0
  for dep in $(sed -e 's/\\$//' -e '1s/^[^:]*://' "$o.d"); do
    [ "$dep" -nt "$o" ] && return 0
  done
  return 1
}

# Compile what changed, four at a time.
objs=()
pids=()
for arg in "$@"; do
  rel="${arg%%|*}"
  extra=()
  if [ "$rel" != "$arg" ]; then IFS=, read -r -a extra <<<"${arg#*|}"; fi
  s="$rel"
  [[ "$rel" == /* ]] || s="$src/$rel"
  o="$out/obj/$(echo "$rel" | tr '/' '_').o"
  objs+=("$o")
  if stale "$s" "$o"; then
    clang++ "${flags[@]}" "${extra[@]}" -MMD -MF "$o.d" -c "$s" -o "$o" &
    pids+=($!)
    if ((${#pids[@]} >= 4)); then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
if ! clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$out/fuzz_$name" \
  $(pkg-config --libs $pkgs) -lfmt -pthread; then
  echo "cannot link a libFuzzer binary (fuzzer runtime missing?): skipping"
  exit 77
fi

[[ "$corpus" == /* ]] || corpus="$src/$corpus"
cp -n "$corpus"/* "$out/corpus/" 2>/dev/null || true
# A finding must fail the test: libFuzzer's own exit status (77) would read as
# "skipped". The per-input limit finds hangs; it is wall time, so it must leave
# room for a machine busy with the rest of the suite (inputs that take tens of
# milliseconds alone were seen to pass 5 s under a load of 26).
"$out/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=1024 \
  -error_exitcode=1 -timeout_exitcode=1 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" 2>&1 | tail -15
