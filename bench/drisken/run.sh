#!/usr/bin/env bash
# drisken benchmarks on loopback, after a build:
#  1. a full scan of a 10,000-tag repository (listing, exclusion filter, sort,
#     tag database, status write) against `skopeo list-tags` alone;
#  2. 1,000 ImagePolicies over one 10,000-tag repository, evaluated after a
#     new scan by the real program against a development cluster: time until
#     every policy publishes the new tag, and the program's peak RSS.
#   bench/drisken/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

source "$root/bench/lib/registry.sh"

# One image pushed by skopeo, then 9,999 tags written as links to it.
start_registry "$work"
pids+=("$registry_pid")
seed_tags "$work" bench/app 9999
port=$registry_port
tags=$seed_tags_dir
mhex=$seed_hex

# 1. One full scan, in a running process, against the listing alone.
scan=$("$build/bench/drisken/drisken_scan" "127.0.0.1:$port" bench/app "$work/scan-db" 5)
scan_ms=${scan% *}
skopeo_ms=$(median_ms skopeo list-tags --tls-verify=false "docker://127.0.0.1:$port/bench/app")
echo "full scan of ${scan#* } tags: ${scan_ms} ms; skopeo list-tags alone ${skopeo_ms} ms;" \
  "ratio $(python3 -c "print(round($scan_ms/max($skopeo_ms,1),2))")x (goal <= 1.5x)"

# 2. 1,000 policies over the repository, evaluated after a new scan.
"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --request-log "$work/requests.log" --crd-dir "$root/config/crd" ${DEVCLUSTER_FLAGS:-} >/dev/null 2>"$work/devcluster.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
"$build/drisken/drisken" --storage-path="$work/db" --metrics-addr=127.0.0.1:0 \
  --health-addr=127.0.0.1:0 --log-level=error ${DRISKEN_FLAGS:-} 2>"$work/drisken.err" &
drisken_pid=$!
pids+=($drisken_pid)
kubectl create namespace bench >/dev/null
cat <<YAML | kubectl apply -f - >/dev/null
apiVersion: image.belzin/v1
kind: ImageRepository
metadata: {name: app, namespace: bench}
spec: {image: "127.0.0.1:$port/bench/app", interval: 1h}
YAML
python3 - >"$work/policies.yaml" <<'PY'
kinds = [
    "semver: {range: '>=1.0.0'}",
    "alphabetical: {order: asc}",
    "numerical: {order: asc}",
]
for i in range(1000):
    kind = kinds[i % 3]
    extra = ""
    if kind.startswith("numerical"):
        extra = "  filterTags: {pattern: '^1\\.(?P<m>[0-9]+)\\.0$', extract: '$m'}\n"
    if kind.startswith("alphabetical"):
        extra = "  filterTags: {pattern: '^1\\.'}\n"
    print(f"---\napiVersion: image.belzin/v1\nkind: ImagePolicy\n"
          f"metadata: {{name: p{i}, namespace: bench}}\n"
          f"spec:\n  imageRepositoryRef: {{name: app}}\n  policy: {{{kind}}}\n{extra}")
PY
kubectl apply -f "$work/policies.yaml" >/dev/null
count_tag() {
  kubectl get imagepolicies -n bench \
    -o jsonpath='{range .items[*]}{.status.latestRef.tag}{"\n"}{end}' | grep -c -x "$1" || true
}
ready() {
  kubectl get imagepolicies -n bench \
    -o jsonpath='{range .items[*]}{.status.latestRef.tag}{"\n"}{end}' | grep -c . || true
}
for _ in $(seq 600); do [ "$(ready)" = 1000 ] && break; sleep 0.2; done
echo "policies with a latest tag before the new scan: $(ready)"

# A new tag that every rule ranks first, then a scan.
mkdir -p "$tags/1.999.0/current"
printf 'sha256:%s' "$mhex" >"$tags/1.999.0/current/link"
t0=${EPOCHREALTIME/./}
kubectl annotate --overwrite imagerepository/app -n bench reconcile.quarvel/requestedAt="$t0" >/dev/null
for _ in $(seq 240); do [ "$(count_tag 1.999.0)" = 1000 ] && break; sleep 0.25; done
t1=${EPOCHREALTIME/./}
echo "1,000 policies at the new tag: $(count_tag 1.999.0), seen by kubectl polling after" \
  "$(((t1 - t0) / 1000)) ms (kubectl start-up and 1,000-object lists included)"
# The server's own clock: from the reconcile request to the last policy
# status write, and the policies' requests in between.
python3 - "$work/requests.log" <<'PY'
import json, sys
from datetime import datetime
def at(line): return datetime.fromisoformat(line["time"][:26])
lines = [json.loads(l) for l in open(sys.argv[1])]
request = max(i for i, l in enumerate(lines)
              if l["method"] == "PATCH" and l["path"].endswith("/imagerepositories/app"))
after = [l for l in lines[request:] if "/imagepolicies/" in l["path"]]
writes = [l for l in after if l["method"] == "PATCH" and l["path"].endswith("/status")]
reads = [l for l in after if l["method"] == "GET"]
span = (at(writes[-1]) - at(lines[request])).total_seconds() * 1000
print(f"reconcile request to the last policy status write: {span:.0f} ms (goal < 2000 ms);"
      f" policy requests: {len(writes)} status patches, {len(reads)} reads")
PY
echo "drisken peak RSS: $(awk '/VmHWM/ {print int($2/1024)}' /proc/$drisken_pid/status) MiB (goal < 200 MiB)"
echo "drisken CPU time: $(awk '{print int(($14+$15)*1000/100)}' /proc/$drisken_pid/stat) ms"
