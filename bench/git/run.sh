#!/usr/bin/env bash
# Runs the git client benchmark on loopback (see README.md).
#   bench/git/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
"$build/bench/git/git_checkout_bench"
