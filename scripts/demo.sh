#!/usr/bin/env bash
# The demo: what works so far, shown against the development cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
work="$(mktemp -d)"
dc=""
ctl=""
cleanup() {
  [ -n "$ctl" ] && kill "$ctl" 2>/dev/null && wait "$ctl" 2>/dev/null
  [ -n "$dc" ] && kill "$dc" 2>/dev/null && wait "$dc" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

step "Start the development cluster with the project's CustomResourceDefinitions"
"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --crd-dir config/crd --request-log "$work/requests.log" >"$work/devcluster.out" 2>&1 &
dc=$!
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
run kubectl version
run kubectl get crds

step "A Deployment becomes Available through the simulated workload controllers"
cat >"$work/web.yaml" <<'YAML'
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: "nginx:1.27", ports: [{containerPort: 80}]}]}
YAML
run kubectl apply --server-side -f "$work/web.yaml"
run kubectl wait --for=condition=Available deployment/web --timeout=30s
run kubectl get deployments,replicasets,pods

step "Server-side apply: a second manager's conflicting value is refused unless forced"
sed 's/replicas: 2/replicas: 3/' "$work/web.yaml" >"$work/web3.yaml"
kubectl apply --server-side --field-manager=other -f "$work/web3.yaml" 2>&1 | head -3 || true
run kubectl apply --server-side --field-manager=other --force-conflicts -f "$work/web3.yaml"
run kubectl get deployment web -o jsonpath='{.spec.replicas}{"\n"}'

step "A source object of the source service kinds, with its status subresource"
cat <<'YAML' | kubectl apply -f -
apiVersion: source.belzin/v1
kind: GitRepository
metadata: {name: podinfo, namespace: default}
spec: {url: "https://git.example/podinfo", interval: 1m0s, ref: {branch: main}}
YAML
run kubectl get gitrepositories

step "A controller built with the reconciler kit publishes a Mirror as a ConfigMap"
run kubectl apply -f test/examplecontroller/crd/
"$build/test/examplecontroller/examplecontroller" --metrics-addr=127.0.0.1:0 \
  --health-addr=127.0.0.1:0 >"$work/controller.log" 2>&1 &
ctl=$!
# The ports the controller chose, from its log.
port_of() {
  for _ in $(seq 100); do
    p=$(grep "$1" "$work/controller.log" | grep -o '"\(addr\|bindAddress\)":"[^"]*"' | head -1 |
      sed 's/.*:\([0-9]*\)"$/\1/')
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
}
metrics_port=$(port_of "Starting metrics server")
health_port=$(port_of "health probe")
cat <<'YAML' | kubectl apply -f -
apiVersion: example.quarvel/v1
kind: Mirror
metadata: {name: demo, namespace: default}
spec: {data: {greeting: hello}}
YAML
run kubectl wait --for=condition=Ready mirror/demo --timeout=30s
run kubectl get mirrors
run kubectl get configmap demo -o jsonpath='{.data}{"\n"}'
run curl -s "127.0.0.1:$health_port/readyz"; echo
printf '$ curl -s 127.0.0.1:%s/metrics | grep mirex_reconcile_duration_seconds_count\n' "$metrics_port"
curl -s "127.0.0.1:$metrics_port/metrics" | grep 'mirex_reconcile_duration_seconds_count' || true
run kubectl delete mirror demo
run kubectl get configmaps
tail -2 "$work/controller.log"

step "Requests the development cluster served (last 5 of $(wc -l <"$work/requests.log"))"
tail -5 "$work/requests.log"
