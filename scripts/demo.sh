#!/usr/bin/env bash
# The demo: what works so far, shown against the development cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build

echo "== core toolkit =="
"$build/platform/core/platform_core_test" --gtest_brief=1 | tail -1

if [ ! -x "$build/devcluster/devcluster" ]; then
  echo "(the development cluster is not built yet)"
  exit 0
fi
