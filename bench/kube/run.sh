#!/usr/bin/env bash
# Builds and runs the Kubernetes client benchmarks against the development
# cluster: informer list time and memory per object for 10,000 objects,
# request rate, and a full list compared with `kubectl get -o json`.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target bench_kube_informer devcluster >/dev/null
"$build/bench/kube/bench_kube_informer" "$build/devcluster/devcluster" "${1:-10000}"
