#!/usr/bin/env bash
# Compares tag listing of a 10,000-tag repository on docker-registry with
# `skopeo list-tags`, and picking the latest of 100,000 version tags with
# `sort -V | tail -1`. Prints medians of five runs and the ratios.
#   bench/oci/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
registry_pid=""
cleanup() {
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib/registry.sh"

# One image pushed by skopeo, then 10,000 tags written as links to it.
start_registry "$work"
seed_tags "$work" bench/app 10000
port=$registry_port

ours=$("$build/bench/oci/oci_list_tags" "127.0.0.1:$port" bench/app)
theirs=$(skopeo list-tags --tls-verify=false "docker://127.0.0.1:$port/bench/app" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["Tags"]))')
echo "tags listed: ours $ours, skopeo $theirs"
ours_ms=$(median_ms "$build/bench/oci/oci_list_tags" "127.0.0.1:$port" bench/app)
skopeo_ms=$(median_ms skopeo list-tags --tls-verify=false "docker://127.0.0.1:$port/bench/app")
echo "list 10,001 tags: ours ${ours_ms} ms, skopeo list-tags ${skopeo_ms} ms, ratio $(python3 -c "print(round($skopeo_ms/max($ours_ms,1),1))")x"
# A running controller pays neither the process start nor, after its first
# scan of a registry, the TLS probe.
warm_ms=$("$build/bench/oci/oci_list_tags" "127.0.0.1:$port" bench/app 5)
echo "list 10,001 tags in a running process: ours ${warm_ms} ms, ratio to skopeo list-tags $(python3 -c "print(round($skopeo_ms/max($warm_ms,1),1))")x"

python3 -c '
import random
random.seed(7)
for _ in range(100000):
    print(f"{random.randrange(50)}.{random.randrange(100)}.{random.randrange(1000)}")
' >"$work/versions"
want=$(sort -V "$work/versions" | tail -1)
got=$("$build/bench/oci/semver_latest" '*' <"$work/versions")
echo "latest of 100,000: ours $got, sort -V $want"
ours_ms=$(median_ms sh -c "'$build/bench/oci/semver_latest' '*' <'$work/versions'")
sort_ms=$(median_ms sh -c "sort -V '$work/versions' | tail -1")
echo "latest of 100,000: ours ${ours_ms} ms, sort -V | tail -1 ${sort_ms} ms, ratio $(python3 -c "print(round($sort_ms/max($ours_ms,1),1))")x"
