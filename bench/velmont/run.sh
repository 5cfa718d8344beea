#!/usr/bin/env bash
# velmont against the tools a user would otherwise run, in one run against the
# development cluster:
#  1. one Kustomization of N objects (ConfigMaps, Services, Deployments),
#     first reconcile and unchanged reconcile, against
#     `kubectl kustomize DIR | kubectl apply --server-side -f -` of the same
#     tree into another namespace (velmont's time is the pass's own,
#     "Reconciliation finished in ...", which includes download and build);
#  2. K Kustomizations of 10 objects each from a cold start: total time until
#     all are Ready, and the program's peak resident memory per Kustomization.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$top/build}"
n="${N:-1000}"
k="${K:-1000}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work"

"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --crd-dir "$top/config/crd" >"$work/dc.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
mkdir -p "$work/artifacts"
"$build/test/artifactserver/artifactserver" --root "$work/artifacts" >"$work/as.addr" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/as.addr" ] && break; sleep 0.1; done
addr=$(head -1 "$work/as.addr")

# A kustomize tree of $2 objects without a namespace.
tree() {
  local dir="$1" count="$2"
  mkdir -p "$dir"
  : >"$dir/objects.yaml"
  for i in $(seq "$count"); do
    case $((i % 3)) in
    0) printf -- "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-%d}\ndata: {key: \"value-%d\"}\n" "$i" "$i" ;;
    1) printf -- "---\napiVersion: v1\nkind: Service\nmetadata: {name: svc-%d}\nspec: {selector: {app: a%d}, ports: [{port: 80, targetPort: 8080}]}\n" "$i" "$i" ;;
    2) printf -- "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d-%d}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: a%d}}\n  template:\n    metadata: {labels: {app: a%d}}\n    spec: {containers: [{name: app, image: nginx}]}\n" "$i" "$i" "$i" ;;
    esac
  done >>"$dir/objects.yaml"
  echo "resources: [objects.yaml]" >"$dir/kustomization.yaml"
}
source_of() {
  local name="$1" dir="$2"
  tar -czf "$work/artifacts/$name.tar.gz" -C "$dir" .
  local digest
  digest="sha256:$(sha256sum "$work/artifacts/$name.tar.gz" | cut -d' ' -f1)"
  printf "apiVersion: source.belzin/v1\nkind: GitRepository\nmetadata: {name: %s, namespace: default}\nspec: {url: 'https://git.example/%s', interval: 1h}\n" "$name" "$name" |
    kubectl apply -f - >/dev/null
  kubectl patch gitrepository "$name" --subresource=status --type=merge -p \
    "{\"status\":{\"artifact\":{\"url\":\"http://$addr/$name.tar.gz\",\"digest\":\"$digest\",\"revision\":\"main@sha1:1\",\"path\":\"$name.tar.gz\",\"lastUpdateTime\":\"2026-01-01T00:00:00Z\"}}}" >/dev/null
}
# Seconds in a duration text such as 1m2.5s, 812.3ms or 95µs.
to_seconds() {
  awk -v d="$1" 'BEGIN {
    s = 0
    while (match(d, /^[0-9.]+(h|ms|µs|us|ns|m|s)/)) {
      part = substr(d, 1, RLENGTH); d = substr(d, RLENGTH + 1)
      match(part, /[0-9.]+/); v = substr(part, RSTART, RLENGTH); u = substr(part, RLENGTH + 1)
      if (u == "h") s += v * 3600; else if (u == "m") s += v * 60; else if (u == "s") s += v
      else if (u == "ms") s += v / 1000; else if (u == "ns") s += v / 1e9; else s += v / 1e6
    }
    printf "%.3f", s }'
}
# The duration of the $2-th finished pass of Kustomization $1.
pass_time() {
  local name="$1" nth="$2"
  for _ in $(seq 1200); do
    local line
    line=$(grep "\"msg\":\"Reconciliation finished in" "$work/velmont.log" |
      grep "\"name\":\"$name\"" | sed -n "${nth}p" || true)
    if [ -n "$line" ]; then
      to_seconds "$(echo "$line" | sed 's/.*Reconciliation finished in \([^,]*\),.*/\1/')"
      return
    fi
    sleep 0.1
  done
  echo "no pass $nth of $name" >&2
  return 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_velmont() {
  RUNTIME_NAMESPACE=default TMPDIR="$work" "$build/velmont/velmont" --metrics-addr=127.0.0.1:0 \
    --health-addr=127.0.0.1:0 "$@" >"$work/velmont.log" 2>&1 &
  velmont=$!
  pids+=($velmont)
}
stop_velmont() {
  kill -TERM "$velmont"
  wait "$velmont" || true
}

echo "== 1. one Kustomization of $n objects"
tree "$work/big" "$n"
source_of big "$work/big"
start_velmont
printf "apiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: big, namespace: default}\nspec: {interval: 1h, prune: true, targetNamespace: ours, sourceRef: {kind: GitRepository, name: big}}\n" |
  kubectl apply -f - >/dev/null
kubectl create namespace ours >/dev/null
kubectl create namespace theirs >/dev/null
o1=$(pass_time big 1)
kubectl annotate kustomization big reconcile.quarvel/requestedAt=again >/dev/null
o2=$(pass_time big 2)
stop_velmont
(cd "$work/big" && kubectl kustomize . >"$work/built.yaml")
kubectl_apply() {
  kubectl kustomize "$work/big" | kubectl apply --server-side -n theirs -f - >/dev/null
}
t0=$(now); kubectl_apply; k1=$(since "$t0")
t0=$(now); kubectl_apply; k2=$(since "$t0")
printf "%-22s %10s %12s %8s\n" "" "velmont (s)" "kubectl (s)" "ratio"
printf "%-22s %10.3f %12.3f %8s\n" "first reconcile" "$o1" "$k1" "$(ratio "$o1" "$k1")"
printf "%-22s %10.3f %12.3f %8s\n" "unchanged reconcile" "$o2" "$k2" "$(ratio "$o2" "$k2")"

echo "== 2. $k Kustomizations of 10 objects each, cold start"
tree "$work/small" 10
source_of small "$work/small"
{
  for i in $(seq "$k"); do
    printf -- "---\napiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: k%d, namespace: default}\nspec: {interval: 1h, prune: true, namePrefix: k%d-, targetNamespace: many, sourceRef: {kind: GitRepository, name: small}}\n" "$i" "$i"
  done
} >"$work/many.yaml"
kubectl create namespace many >/dev/null
kubectl apply -f "$work/many.yaml" >/dev/null
t0=$(now)
start_velmont --concurrent=8
sleep 1
idle_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$velmont/status")
while :; do
  ready=$(kubectl get kustomizations -o jsonpath='{range .items[*]}{.status.conditions[?(@.type=="Ready")].status}{"\n"}{end}' | grep -c True || true)
  [ "$ready" -ge "$k" ] && break
  sleep 1
done
total=$(since "$t0")
peak_kib=$(awk '/VmHWM/ { print $2 }' "/proc/$velmont/status")
stop_velmont
printf "%d Kustomizations Ready in %.1f s (%.1f per second)\n" "$k" "$total" \
  "$(awk -v k="$k" -v t="$total" 'BEGIN { print k / t }')"
printf "peak RSS %d KiB (%d KiB at start): %.1f KiB per Kustomization, %.1f KiB above the start\n" \
  "$peak_kib" "$idle_kib" "$(awk -v p="$peak_kib" -v k="$k" 'BEGIN { print p / k }')" \
  "$(awk -v p="$peak_kib" -v i="$idle_kib" -v k="$k" 'BEGIN { print (p - i) / k }')"
