#!/usr/bin/env bash
# Builds the CEL libFuzzer target with clang++ (ASan + UBSan) and runs it for
# a fixed time over the seed corpus. Skipped (exit 77) when clang++ or the
# fuzzer runtime is missing.
set -euo pipefail
src="$1"      # source tree
out="$2"      # build directory for the fuzzer
seconds="${3:-20}"

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: skipping the CEL fuzzer"
  exit 77
fi
mkdir -p "$out/obj" "$out/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -I"$src" $(pkg-config --cflags re2 icu-uc icu-i18n))
sources=("$src"/platform/cel/{activation,base64,builtins,checker,extensions,interpreter,parser,program,strings,time,unicode,value,value_json}.cc
  "$src"/platform/core/{error,context,duration,strings}.cc "$src"/test/cel/fuzz_cel.cc)

# Compile only what changed, four at a time.
objs=()
pids=()
for s in "${sources[@]}"; do
  o="$out/obj/$(echo "$s" | tr '/' '_').o"
  objs+=("$o")
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$src/platform/cel" "$src/platform/core" -name '*.h' -newer "$o" -print -quit)" ]; then
    clang++ "${flags[@]}" -c "$s" -o "$o" &
    pids+=($!)
    if ((${#pids[@]} >= 4)); then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$out/fuzz_cel" \
  $(pkg-config --libs re2 icu-uc icu-i18n) -lfmt -pthread

cp -n "$src"/test/cel/fuzz_corpus/* "$out/corpus/" 2>/dev/null || true
"$out/fuzz_cel" -max_total_time="$seconds" -max_len=512 -timeout=5 -rss_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" 2>&1 | tail -15
