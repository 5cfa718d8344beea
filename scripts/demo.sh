#!/usr/bin/env bash
# The demo: velmont deploys manifests from a source artifact into the
# development cluster, step by step; then the image programs: drisken picks
# a tag pushed to a registry and pellock commits it to a git repository.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
work="$(mktemp -d)"
pids=()
cleanup() {
  # A process that ends by the signal is not a failure of the demo.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
# Prints a command so that it can be pasted: words with characters the shell
# would interpret are single-quoted.
show() {
  local line='$' word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
      line+=" $word"
    else
      line+=" '${word//\'/\'\\\'\'}'"
    fi
  done
  printf '%s\n' "$line"
}
run() { show "$@"; "$@"; }
# Waits until a command's output contains the text.
wait_for() {
  local text="$1"
  shift
  for _ in $(seq 300); do
    "$@" 2>/dev/null | grep -q -- "$text" && return 0
    sleep 0.2
  done
  echo "timed out waiting for '$text' from: $*" >&2
  return 1
}

step "Start the development cluster with the project's CustomResourceDefinitions"
"$build/devcluster/devcluster" --port 0 --kubeconfig-out "$work/kubeconfig" \
  --crd-dir config/crd --request-log "$work/requests.log" >"$work/devcluster.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/kubeconfig" ] && break; sleep 0.1; done
export KUBECONFIG="$work/kubeconfig"
run kubectl get crds

step "Serve source artifacts over HTTP on loopback"
mkdir -p "$work/artifacts"
"$build/test/artifactserver/artifactserver" --root "$work/artifacts" >"$work/artifacts.addr" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/artifacts.addr" ] && break; sleep 0.1; done
addr=$(head -1 "$work/artifacts.addr")
echo "artifact server on $addr"

# Packs a directory into <name>.tar.gz and points the GitRepository at it,
# as the source service would after a new commit.
publish() {
  local dir="$1" name="$2" revision="$3"
  tar -czf "$work/artifacts/$name.tar.gz" -C "$dir" .
  local digest
  digest="sha256:$(sha256sum "$work/artifacts/$name.tar.gz" | cut -d' ' -f1)"
  kubectl patch gitrepository demo --subresource=status --type=merge -p \
    "{\"status\":{\"artifact\":{\"url\":\"http://$addr/$name.tar.gz\",\"digest\":\"$digest\",\
\"revision\":\"$revision\",\"path\":\"$name.tar.gz\",\"lastUpdateTime\":\"2026-01-01T00:00:00Z\"}}}"
  echo "published $name as $revision ($digest)"
}

step "Revision 1 of the source: an infrastructure layer and an application layer"
mkdir -p "$work/r1/infra" "$work/r1/app"
cat >"$work/r1/infra/kustomization.yaml" <<'YAML'
resources: [namespace.yaml]
YAML
cat >"$work/r1/infra/namespace.yaml" <<'YAML'
apiVersion: v1
kind: Namespace
metadata: {name: shop}
YAML
cat >"$work/r1/app/kustomization.yaml" <<'YAML'
resources: [deployment.yaml, settings.yaml, banner.yaml]
YAML
cat >"$work/r1/app/deployment.yaml" <<'YAML'
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: "nginx:${version}"}]}
YAML
cat >"$work/r1/app/settings.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: shop}
data: {greeting: "hello from ${cluster_name:=the demo}"}
YAML
cat >"$work/r1/app/banner.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: banner, namespace: shop}
data: {text: "grand opening"}
YAML
cat <<'YAML' | kubectl apply -f -
apiVersion: source.belzin/v1
kind: GitRepository
metadata: {name: demo, namespace: default}
spec: {url: "https://git.example/demo", interval: 10m, ref: {branch: main}}
YAML
publish "$work/r1" r1 "main@sha1:1a2b3c"

step "Two Kustomizations: the application depends on the infrastructure"
cat >"$work/kustomizations.yaml" <<'YAML'
apiVersion: kustomize.belzin/v1
kind: Kustomization
metadata: {name: infra, namespace: default}
spec:
  interval: 10m
  path: ./infra
  prune: true
  sourceRef: {kind: GitRepository, name: demo}
---
apiVersion: kustomize.belzin/v1
kind: Kustomization
metadata: {name: app, namespace: default}
spec:
  interval: 10m
  path: ./app
  prune: true
  dependsOn: [{name: infra}]
  sourceRef: {kind: GitRepository, name: demo}
  postBuild: {substitute: {version: "1.27"}}
  healthChecks: [{kind: Deployment, name: web, namespace: shop}]
  timeout: 1m
YAML
cat "$work/kustomizations.yaml"
run kubectl apply -f "$work/kustomizations.yaml"

step "Start velmont"
RUNTIME_NAMESPACE=default TMPDIR="$work" "$build/velmont/velmont" --metrics-addr=127.0.0.1:0 \
  --health-addr=127.0.0.1:0 --requeue-dependency=2s >"$work/velmont.log" 2>&1 &
pids+=($!)
velmont=$!
wait_for "Applied revision: main@sha1:1a2b3c" kubectl get kustomization app
run kubectl get kustomizations
run kubectl get namespace shop
run kubectl -n shop get deployments,configmaps
run kubectl -n shop get configmap settings -o jsonpath='{.data.greeting}{"\n"}'
run kubectl get kustomization app -o jsonpath='{range .status.inventory.entries[*]}{.id}{"\n"}{end}'
run kubectl get kustomization app -o jsonpath='{.status.conditions[?(@.type=="Healthy")].message}{"\n"}'

step "Revision 2: a new image version, and the banner is removed (pruned)"
cp -r "$work/r1" "$work/r2"
rm "$work/r2/app/banner.yaml"
echo 'resources: [deployment.yaml, settings.yaml]' >"$work/r2/app/kustomization.yaml"
sed -i 's/version: "1.27"/version: "1.28"/' "$work/kustomizations.yaml"
run kubectl apply -f "$work/kustomizations.yaml"
publish "$work/r2" r2 "main@sha1:4d5e6f"
wait_for "Applied revision: main@sha1:4d5e6f" kubectl get kustomization app
run kubectl get kustomizations
run kubectl -n shop get deployment web -o jsonpath='{.spec.template.spec.containers[0].image}{"\n"}'
printf '$ kubectl -n shop get configmap banner\n'
kubectl -n shop get configmap banner 2>&1 || true
step "What velmont reported as events"
run kubectl get events -n default --field-selector involvedObject.kind=Kustomization \
  -o custom-columns=OBJECT:.involvedObject.name,REASON:.reason,MESSAGE:.message

step "Stop velmont with SIGTERM"
kill -TERM "$velmont"
wait "$velmont" && echo "velmont exited with status 0"
pids=("${pids[@]/$velmont/}")

step "ambrel composes a new artifact from the source and serves it; velmont deploys it"
mkdir -p "$work/storage"
storage_port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
TMPDIR="$work" "$build/ambrel/ambrel" --metrics-addr=127.0.0.1:0 --health-addr=127.0.0.1:0 \
  --storage-path="$work/storage" --storage-addr="127.0.0.1:$storage_port" \
  --requeue-dependency=2s >"$work/ambrel.log" 2>&1 &
pids+=($!)
cat >"$work/generator.yaml" <<'YAML'
apiVersion: source.extensions.quarvel/v1beta1
kind: ArtifactGenerator
metadata: {name: outlet, namespace: default}
spec:
  sources:
  - {alias: git, kind: GitRepository, name: demo}
  artifacts:
  - name: outlet-app
    revision: "@git"
    copy:
    - {from: "@git/app/**", to: "@artifact/"}
YAML
cat "$work/generator.yaml"
run kubectl apply -f "$work/generator.yaml"
wait_for "True" kubectl get artifactgenerator outlet -o jsonpath='{.status.conditions[?(@.type=="Ready")].status}'
run kubectl get artifactgenerators
run kubectl get externalartifacts -o custom-columns=NAME:.metadata.name,REVISION:.status.artifact.revision,URL:.status.artifact.url
url=$(kubectl get externalartifact outlet-app -o jsonpath='{.status.artifact.url}')
run curl -sS -o "$work/outlet.tar.gz" "$url"
run tar -tvzf "$work/outlet.tar.gz"
echo "served digest: sha256:$(sha256sum "$work/outlet.tar.gz" | cut -d' ' -f1)"
run kubectl get externalartifact outlet-app -o jsonpath='{.status.artifact.digest}{"\n"}'
RUNTIME_NAMESPACE=default TMPDIR="$work" "$build/velmont/velmont" --metrics-addr=127.0.0.1:0 \
  --health-addr=127.0.0.1:0 --requeue-dependency=2s --feature-gates=ExternalArtifact=true \
  >"$work/velmont2.log" 2>&1 &
pids+=($!)
cat <<'YAML' | kubectl apply -f -
apiVersion: v1
kind: Namespace
metadata: {name: outlet}
---
apiVersion: kustomize.belzin/v1
kind: Kustomization
metadata: {name: outlet, namespace: default}
spec:
  interval: 10m
  prune: true
  targetNamespace: outlet
  sourceRef: {kind: ExternalArtifact, name: outlet-app}
  postBuild: {substitute: {version: "1.28"}}
YAML
wait_for "Applied revision: main@sha1:4d5e6f" kubectl get kustomization outlet
run kubectl get kustomization outlet
run kubectl -n outlet get deployments,configmaps

step "A controller built with the reconciler kit publishes a Mirror as a ConfigMap"
run kubectl apply -f test/examplecontroller/crd/
"$build/test/examplecontroller/examplecontroller" --metrics-addr=127.0.0.1:0 \
  --health-addr=127.0.0.1:0 >"$work/controller.log" 2>&1 &
ctl=$!
pids+=($ctl)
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

step "Image automation: a tag pushed to a registry is picked by drisken and committed by pellock"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
reg_port=$(free_port)
mkdir -p "$work/registry"
printf 'version: 0.1\nlog: {level: error}\nstorage: {filesystem: {rootdirectory: %s}}\nhttp: {addr: "127.0.0.1:%s"}\n' \
  "$work/registry" "$reg_port" >"$work/registry.yml"
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
pids+=($!)
"$build/test/pellock/pellock_demo_fixtures" "$work" >"$work/fixtures.out" 2>"$work/fixtures.log" &
pids+=($!)
for _ in $(seq 100); do [ "$(wc -l <"$work/fixtures.out")" -ge 2 ] && break; sleep 0.1; done
git_url=$(sed -n 1p "$work/fixtures.out")
layout=$(sed -n 2p "$work/fixtures.out")
image="127.0.0.1:$reg_port/team/web"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$reg_port/v2/" >/dev/null && break; sleep 0.1; done
run skopeo --insecure-policy copy --dest-tls-verify=false "oci:$layout:img" "docker://$image:1.0.0"
mkdir -p "$work/fleet"
printf 'apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: default}\nspec:\n  template:\n    spec:\n      containers:\n      - name: web\n        image: %s:1.0.0 # {"$imagepolicy": "default:web"}\n' \
  "$image" >"$work/fleet/web.yaml"
(cd "$work/fleet" && git init -q --initial-branch=main && git add -A &&
  git -c user.name=demo -c user.email=demo@example.com commit -qm "first manifest" &&
  git push -q "$git_url" main)
"$build/drisken/drisken" --metrics-addr=127.0.0.1:0 --health-addr=127.0.0.1:0 \
  --storage-path="$work/drisken-db" >"$work/drisken.log" 2>&1 &
pids+=($!)
"$build/pellock/pellock" --metrics-addr=127.0.0.1:0 --health-addr=127.0.0.1:0 \
  >"$work/pellock.log" 2>&1 &
pids+=($!)
cat <<YAML | tee "$work/image-automation.yaml"
apiVersion: image.belzin/v1
kind: ImageRepository
metadata: {name: web, namespace: default}
spec: {image: $image, interval: 2s}
---
apiVersion: image.belzin/v1
kind: ImagePolicy
metadata: {name: web, namespace: default}
spec:
  imageRepositoryRef: {name: web}
  policy: {semver: {range: '>=1.0.0'}}
---
apiVersion: source.belzin/v1
kind: GitRepository
metadata: {name: fleet, namespace: default}
spec: {url: '$git_url', interval: 10m, ref: {branch: main}}
---
apiVersion: image.belzin/v1
kind: ImageUpdateAutomation
metadata: {name: fleet, namespace: default}
spec:
  interval: 10m
  sourceRef: {kind: GitRepository, name: fleet}
  git:
    commit:
      author: {name: pellock, email: pellock@example.com}
      messageTemplate: |-
        Update images of {{ .AutomationObject }}
        {{ range .Changed.Changes }}
        - {{ .OldValue }} -> {{ .NewValue }}{{ end }}
  update: {strategy: Setters}
YAML
run kubectl apply -f "$work/image-automation.yaml"
wait_for 1.0.0 kubectl get imagepolicy web -o jsonpath='{.status.latestRef.tag}'
run skopeo --insecure-policy copy --dest-tls-verify=false "oci:$layout:img" "docker://$image:1.1.0"
wait_for 1.1.0 kubectl get imagepolicy web -o jsonpath='{.status.latestRef.tag}'
run kubectl get imagepolicies
wait_for . kubectl get imageupdateautomation fleet -o jsonpath='{.status.lastPushCommit}'
run kubectl get imageupdateautomation fleet
(cd "$work/fleet" && run git pull -q "$git_url" main && run git log --format='%h %an%n%B' -1 &&
  run grep image: web.yaml)

step "Requests the development cluster served (last 5 of $(wc -l <"$work/requests.log"))"
tail -5 "$work/requests.log"
