# Shell helpers shared by the registry benchmarks; source this file.
# median_ms CMD...: median wall time in milliseconds of five runs, read from
#   EPOCHREALTIME (microseconds) so that no clock process adds its own start-up.
# free_port: a free loopback port.
# start_registry DIR: docker-registry on loopback with storage under DIR;
#   sets registry_port and registry_pid.
# seed_tags DIR REPO COUNT: pushes one small image as REPO:seed with skopeo,
#   then writes COUNT more tags "1.<i/100>.<i%100>" as links to it into the
#   registry's storage; sets seed_hex (the manifest's sha256) and seed_tags_dir.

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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start_registry() {
  local dir=$1
  registry_port=$(free_port)
  cat >"$dir/config.yml" <<CFG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $dir/storage
http:
  addr: 127.0.0.1:$registry_port
CFG
  docker-registry serve "$dir/config.yml" >/dev/null 2>&1 &
  registry_pid=$!
  for _ in $(seq 100); do
    if curl -fs "http://127.0.0.1:$registry_port/v2/" >/dev/null; then break; fi
    sleep 0.1
  done
}

seed_tags() {
  local dir=$1 repo=$2 count=$3
  local layout="$dir/layout"
  mkdir -p "$layout/blobs/sha256"
  local config='{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}}'
  printf '%s' "$config" >"$dir/c"
  local chex
  chex=$(sha256sum "$dir/c" | cut -d' ' -f1)
  mv "$dir/c" "$layout/blobs/sha256/$chex"
  local manifest="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$chex\",\"size\":${#config}},\"layers\":[]}"
  printf '%s' "$manifest" >"$dir/m"
  seed_hex=$(sha256sum "$dir/m" | cut -d' ' -f1)
  mv "$dir/m" "$layout/blobs/sha256/$seed_hex"
  echo '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
  echo "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:$seed_hex\",\"size\":${#manifest},\"annotations\":{\"org.opencontainers.image.ref.name\":\"img\"}}]}" >"$layout/index.json"
  skopeo --insecure-policy copy --dest-tls-verify=false "oci:$layout:img" \
    "docker://127.0.0.1:$registry_port/$repo:seed" >/dev/null
  seed_tags_dir="$dir/storage/docker/registry/v2/repositories/$repo/_manifests/tags"
  python3 - "$seed_tags_dir" "$seed_hex" "$count" <<'PY'
import os, sys
base, digest, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    d = os.path.join(base, f"1.{i // 100}.{i % 100}", "current")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "link"), "w") as f:
        f.write("sha256:" + digest)
PY
}
