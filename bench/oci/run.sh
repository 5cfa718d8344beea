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

# Median wall time in milliseconds of five runs of the command, read from
# EPOCHREALTIME (microseconds) so that no clock process adds its own start-up.
median_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=${EPOCHREALTIME/./}
    "$@" >/dev/null
    t1=${EPOCHREALTIME/./}
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/config.yml" <<CFG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/storage
http:
  addr: 127.0.0.1:$port
CFG
docker-registry serve "$work/config.yml" >/dev/null 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  if curl -fs "http://127.0.0.1:$port/v2/" >/dev/null; then break; fi
  sleep 0.1
done

# One image pushed by skopeo, then 10,000 tags written as links to it.
mkdir -p "$work/layout/blobs/sha256"
config='{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}}'
printf '%s' "$config" >"$work/c"
chex=$(sha256sum "$work/c" | cut -d' ' -f1)
mv "$work/c" "$work/layout/blobs/sha256/$chex"
manifest="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$chex\",\"size\":${#config}},\"layers\":[]}"
printf '%s' "$manifest" >"$work/m"
mhex=$(sha256sum "$work/m" | cut -d' ' -f1)
mv "$work/m" "$work/layout/blobs/sha256/$mhex"
echo '{"imageLayoutVersion":"1.0.0"}' >"$work/layout/oci-layout"
echo "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:$mhex\",\"size\":${#manifest},\"annotations\":{\"org.opencontainers.image.ref.name\":\"img\"}}]}" >"$work/layout/index.json"
skopeo --insecure-policy copy --dest-tls-verify=false "oci:$work/layout:img" \
  "docker://127.0.0.1:$port/bench/app:seed" >/dev/null
python3 - "$work/storage/docker/registry/v2/repositories/bench/app/_manifests/tags" "$mhex" <<'PY'
import os, sys
base, digest = sys.argv[1], sys.argv[2]
for i in range(10000):
    d = os.path.join(base, f"1.{i // 100}.{i % 100}", "current")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "link"), "w") as f:
        f.write("sha256:" + digest)
PY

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
