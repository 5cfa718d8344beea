#!/usr/bin/env bash
# Builds the substitution-language libFuzzer target with clang++ (ASan +
# UBSan) and runs it for a fixed time over the seed corpus. Skipped (exit 77)
# when clang++ or the fuzzer runtime is missing.
set -euo pipefail
src="$1"      # source tree
out="$2"      # build directory for the fuzzer
seconds="${3:-20}"

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: skipping the substitution fuzzer"
  exit 77
fi
mkdir -p "$out/obj" "$out/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -I"$src" $(pkg-config --cflags icu-uc))
sources=("$src"/pkg/envsubst/{envsubst,funcs}.cc "$src"/pkg/envsubst/parse/{parse,utf8}.cc
  "$src"/pkg/envsubst/path/path.cc "$src"/platform/core/{error,context,duration,strings}.cc
  "$src"/pkg/envsubst/fuzz/fuzz_envsubst.cc)

objs=()
pids=()
for s in "${sources[@]}"; do
  o="$out/obj/$(echo "$s" | tr '/' '_').o"
  objs+=("$o")
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$src/pkg/envsubst" "$src/platform/core" -name '*.h' -newer "$o" -print -quit)" ]; then
    clang++ "${flags[@]}" -c "$s" -o "$o" &
    pids+=($!)
    if ((${#pids[@]} >= 4)); then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
if ! clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$out/fuzz_envsubst" \
  $(pkg-config --libs icu-uc) -lfmt -pthread; then
  echo "cannot link a libFuzzer binary (fuzzer runtime missing?): skipping"
  exit 77
fi

cp -n "$src"/pkg/envsubst/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
"$out/fuzz_envsubst" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" 2>&1 | tail -15
