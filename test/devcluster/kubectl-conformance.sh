#!/usr/bin/env bash
# Drives the development cluster only with kubectl (and curl for malformed
# input kubectl refuses to send) and checks the behaviours clients rely on.
set -uo pipefail

BIN="${QV_BINARY_DIR:-$(pwd)}/devcluster/devcluster"
WORK="$(mktemp -d /tmp/devcluster-conformance.XXXXXX)"
PID=""
cleanup() {
  if [[ -n "$PID" ]]; then kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN" --port 0 --kubeconfig-out "$WORK/kubeconfig" --request-log "$WORK/requests.log" \
  --job-duration 200ms >"$WORK/port" 2>"$WORK/stderr" &
PID=$!
for _ in $(seq 100); do [[ -s "$WORK/port" ]] && break; sleep 0.05; done
if [[ ! -s "$WORK/port" ]]; then
  echo "devcluster did not start"; cat "$WORK/stderr"; echo "0 passed, 1 failed"; exit 1
fi
PORT="$(head -1 "$WORK/port")"
export KUBECONFIG="$WORK/kubeconfig"
K() { timeout 60 kubectl --cache-dir "$WORK/cache" "$@"; }

passed=0
failed=0
check() {  # check NAME COMMAND... : passes when the command succeeds
  local name="$1"; shift
  if "$@" >"$WORK/out" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$WORK/out"
  fi
}
contains() { grep -qF -- "$2" <<<"$1" || { echo "want: $2"; echo "got:  $1"; return 1; }; }
equals() { [[ "$1" == "$2" ]] || { echo "want: $2"; echo "got:  $1"; return 1; }; }

manifest() { cat >"$WORK/$1"; echo "$WORK/$1"; }

K create namespace conf >/dev/null 2>&1 || K apply -f - >/dev/null <<'YAML'
apiVersion: v1
kind: Namespace
metadata: {name: conf}
YAML

# --- server-side apply -------------------------------------------------------
cfg1=$(manifest cfg1.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: conf, labels: {app: web}}
data: {a: "1", b: "2", c: "3"}
YAML
)
cfg2=$(manifest cfg2.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: conf, labels: {app: web}}
data: {a: "1", b: "20", c: "3"}
YAML
)
ssa_reapply() {
  K apply --server-side -f "$cfg1" || return 1
  local before; before=$(K get cm cfg -n conf -o jsonpath='{.metadata.resourceVersion}')
  K apply --server-side -f "$cfg1" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.metadata.resourceVersion}')" "$before" || return 1
  K apply --server-side -f "$cfg2" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.data}')" '{"a":"1","b":"20","c":"3"}' || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.metadata.labels.app}')" "web" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.metadata.managedFields[*].manager}')" "kubectl"
}
check "apply --server-side: a changed re-apply changes only the changed field" ssa_reapply

shared=$(manifest shared.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: conf}
data: {c: "3"}
YAML
)
dropped=$(manifest dropped.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: conf, labels: {app: web}}
data: {a: "1"}
YAML
)
ssa_drop() {
  K apply --server-side --field-manager=keeper -f "$shared" || return 1
  K apply --server-side -f "$dropped" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.data}')" '{"a":"1","c":"3"}'
}
check "apply --server-side: a dropped field goes unless another manager owns it" ssa_drop

conflict=$(manifest conflict.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: conf}
data: {a: "9"}
YAML
)
ssa_conflict() {
  local out
  out=$(K apply --server-side --field-manager=second -f "$conflict" 2>&1) && { echo "apply succeeded: $out"; return 1; }
  contains "$out" 'Apply failed with 1 conflict: conflict with "kubectl": .data.a' || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.data.a}')" "1" || return 1
  K apply --server-side --field-manager=second --force-conflicts -f "$conflict" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.data.a}')" "9"
}
check "apply --server-side: a second manager conflicts, --force-conflicts wins" ssa_conflict

dry_new=$(manifest drynew.yaml <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: dry, namespace: conf}
data: {x: "1"}
YAML
)
dry_run() {
  local rv; rv=$(K get cm cfg -n conf -o jsonpath='{.metadata.resourceVersion}')
  K apply --server-side --dry-run=server -f "$dry_new" || return 1
  local out; out=$(K get cm dry -n conf 2>&1) && { echo "dry-run object exists"; return 1; }
  contains "$out" 'configmaps "dry" not found' || return 1
  K apply --server-side --dry-run=server --force-conflicts -f "$cfg1" || return 1
  equals "$(K get cm cfg -n conf -o jsonpath='{.metadata.resourceVersion}')" "$rv" || return 1
  K delete cm cfg -n conf --dry-run=server || return 1
  K get cm cfg -n conf >/dev/null
}
check "--dry-run=server persists nothing" dry_run

# --- custom resources --------------------------------------------------------
crd=$(manifest crd.yaml <<'YAML'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              size: {type: integer}
YAML
)
widget=$(manifest widget.yaml <<'YAML'
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: conf}
spec: {size: 3}
YAML
)
crd_flow() {
  K apply --server-side -f "$crd" || return 1
  K wait --for=condition=Established crd/widgets.example.com --timeout=20s || return 1
  K apply --server-side -f "$widget" || return 1
  local out; out=$(K get widgets -n conf -o name) || return 1
  equals "$out" "widget.example.com/w1" || return 1
  out=$(K explain widgets.spec) || return 1
  contains "$out" "size	<integer>"
}
check "a CRD becomes Established and kubectl get <plural> works" crd_flow

# --- RBAC and impersonation --------------------------------------------------
rbac=$(manifest rbac.yaml <<'YAML'
apiVersion: v1
kind: Namespace
metadata: {name: a}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: pod-reader, namespace: a}
rules:
- apiGroups: [""]
  resources: [pods]
  verbs: [get, list, watch]
YAML
)
binding=$(manifest binding.yaml <<'YAML'
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: b-reads-pods, namespace: a}
subjects:
- {kind: ServiceAccount, name: b, namespace: a}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: pod-reader}
YAML
)
rbac_flow() {
  K apply -f "$rbac" || return 1
  local out
  out=$(K --as=system:serviceaccount:a:b get pods -n a 2>&1) && { echo "allowed before binding: $out"; return 1; }
  contains "$out" 'Error from server (Forbidden): pods is forbidden: User "system:serviceaccount:a:b" cannot list resource "pods" in API group "" in the namespace "a"' || return 1
  K apply -f "$binding" || return 1
  K --as=system:serviceaccount:a:b get pods -n a || return 1
  out=$(K --as=system:serviceaccount:a:b get configmaps -n a 2>&1) && { echo "configmaps allowed: $out"; return 1; }
  contains "$out" 'configmaps is forbidden'
}
check "impersonated service account is Forbidden until a RoleBinding allows it" rbac_flow

# --- paging --------------------------------------------------------------------
paging() {
  K create namespace paged >/dev/null 2>&1 || K apply -f - <<'YAML' || return 1
apiVersion: v1
kind: Namespace
metadata: {name: paged}
YAML
  for i in 1 2 3 4 5; do
    K apply -f - >/dev/null <<YAML || return 1
apiVersion: v1
kind: ConfigMap
metadata: {name: page-$i, namespace: paged}
data: {i: "$i"}
YAML
  done
  local before; before=$(grep '"path":"/api/v1/namespaces/paged/configmaps"' "$WORK/requests.log" | grep -c 'limit=2')
  local out; out=$(K get configmaps -n paged --chunk-size=2 -o name) || return 1
  equals "$(wc -l <<<"$out" | tr -d ' ')" "5" || return 1
  local after; after=$(grep '"path":"/api/v1/namespaces/paged/configmaps"' "$WORK/requests.log" | grep -c 'limit=2')
  equals "$((after - before))" "3"
}
check "kubectl get configmaps --chunk-size=2 returns all of 5 in three pages" paging

# --- simulated controllers ---------------------------------------------------
deploy=$(manifest deploy.yaml <<'YAML'
apiVersion: apps/v1
kind: Deployment
metadata: {name: x, namespace: conf}
spec:
  replicas: 2
  selector: {matchLabels: {app: x}}
  template:
    metadata: {labels: {app: x}}
    spec:
      containers:
      - {name: app, image: "nginx:1.27"}
YAML
)
deploy_wait() {
  K apply --server-side -f "$deploy" || return 1
  K wait --for=condition=Available deployment/x -n conf --timeout=30s || return 1
  equals "$(K get deployment x -n conf -o jsonpath='{.status.readyReplicas}')" "2"
}
check "kubectl wait --for=condition=Available deployment/x succeeds" deploy_wait

explain() {
  local out; out=$(K explain deployment.spec.strategy) || return 1
  contains "$out" "rollingUpdate	<RollingUpdateDeployment>"
}
check "kubectl explain reads the served schemas" explain

# --- namespace deletion ------------------------------------------------------
ns_delete() {
  K delete namespace conf --timeout=60s || return 1
  local out; out=$(K get namespace conf 2>&1) && { echo "namespace still there"; return 1; }
  contains "$out" 'namespaces "conf" not found' || return 1
  local kind left
  for kind in configmaps deployments replicasets pods widgets; do
    left=$(K get "$kind" -A -o jsonpath='{range .items[*]}{.metadata.namespace}{"\n"}{end}' | grep -cx conf)
    equals "$kind: $left" "$kind: 0" || return 1
  done
}
check "kubectl delete namespace removes what it held" ns_delete

# --- bad input ---------------------------------------------------------------
TOKEN=$(awk '/token:/ {print $2}' "$KUBECONFIG")
curl_status() {  # curl_status METHOD PATH CONTENT_TYPE BODY_FILE
  curl -sk -A conformance -o "$WORK/body" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $TOKEN" \
    -H "Content-Type: $3" --data-binary "@$4" "https://127.0.0.1:$PORT$2"
}
bad_input() {
  printf '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":' >"$WORK/trunc.json"
  equals "$(curl_status POST /api/v1/namespaces/default/configmaps application/json "$WORK/trunc.json")" "400" || return 1
  contains "$(cat "$WORK/body")" '"reason":"BadRequest"' || return 1
  printf 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: [x\n' >"$WORK/bad.yaml"
  equals "$(curl_status POST /api/v1/namespaces/default/configmaps application/yaml "$WORK/bad.yaml")" "400" || return 1
  printf '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"Bad_Name"}}' >"$WORK/name.json"
  equals "$(curl_status POST /api/v1/namespaces/default/configmaps application/json "$WORK/name.json")" "422" || return 1
  contains "$(cat "$WORK/body")" 'ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a lowercase RFC 1123 subdomain' || return 1
  head -c 4000000 /dev/zero | tr '\0' 'a' >"$WORK/big.json"
  equals "$(curl_status POST /api/v1/namespaces/default/configmaps application/json "$WORK/big.json")" "413" || return 1
  printf '[{"op":"test","path":"/data/x","value":"y"}]' >"$WORK/patch.json"
  equals "$(curl_status PATCH /api/v1/namespaces/default/configmaps/none application/json-patch+json "$WORK/patch.json")" "404" || return 1
  K get --raw /livez/ping >/dev/null
}
check "bad input gets 400/413/422 and the server keeps serving" bad_input

# --- typed commands (protobuf bodies) -----------------------------------------
typed_commands() {
  K create namespace typed >/dev/null || return 1
  K create role r -n typed --verb=get --resource=pods || return 1
  K create rolebinding rb -n typed --role=r --user=alice || return 1
  K create clusterrole typed-reader --verb=list --resource=deployments.apps || return 1
  K create clusterrolebinding typed-readers --clusterrole=typed-reader --group=devs || return 1
  K create deployment web -n typed --image=nginx --replicas=2 || return 1
  K create job once -n typed --image=busybox -- echo hi || return 1
  K create priorityclass low --value=-5 || return 1
  K create quota pods -n typed --hard=pods=2 || return 1
  equals "$(K get role r -n typed -o jsonpath='{.rules[0].verbs} {.rules[0].resources}')" '["get"] ["pods"]' || return 1
  equals "$(K auth can-i get pods -n typed --as alice)" "yes" || return 1
  equals "$(K get deployment web -n typed -o jsonpath='{.spec.replicas} {.spec.template.spec.containers[0].image}')" "2 nginx" || return 1
  equals "$(K get job once -n typed -o jsonpath='{.spec.template.spec.containers[0].command}')" '["echo","hi"]' || return 1
  equals "$(K get priorityclass low -o jsonpath='{.value}')" "-5" || return 1
  # Errors come back in protobuf too, and kubectl reads them.
  contains "$(K create role r -n typed --verb=get --resource=pods 2>&1)" 'roles.rbac.authorization.k8s.io "r" already exists'
}
check "kubectl create role|rolebinding|clusterrole|deployment|job send protobuf and work" typed_commands

served_kinds() {
  # Every kind with a list in the API type definitions is served, in its newest version.
  local want; want=$(python3 - "$QV_SOURCE_DIR/platform/kube/schema/data/schema.json" <<'PY'
import json, sys
kinds = [k for k in json.load(open(sys.argv[1]))["kinds"] if k["listKind"]]
newest = {}
for k in kinds:
    key = (k["group"], k["kind"])
    if key not in newest or int(k["version"][1:]) > int(newest[key]["version"][1:]):
        newest[key] = k
for k in sorted(newest.values(), key=lambda k: (k["group"], k["kind"])):
    print((k["group"] + "/" if k["group"] else "") + k["version"], k["kind"],
          "false" if k["genclientNonNamespaced"] else "true")
PY
)
  local got; got=$(K api-resources --no-headers | awk '{print $(NF-2), $NF, $(NF-1)}' | sort -u)
  local missing; missing=$(comm -23 <(sort -u <<<"$want") <(echo "$got"))
  equals "$missing" ""
}
check "kubectl api-resources lists every kind of the API type definitions" served_kinds

# --- fidelity of smaller behaviours ------------------------------------------
K create namespace fid >/dev/null
grace_syntax() {
  K create configmap graced -n fid >/dev/null || return 1
  : >"$WORK/empty"
  equals "$(curl_status DELETE '/api/v1/namespaces/fid/configmaps/graced?gracePeriodSeconds=xyz' application/json "$WORK/empty")" "400" || return 1
  contains "$(cat "$WORK/body")" 'strconv.ParseInt: parsing \"xyz\": invalid syntax' || return 1
  K get configmap graced -n fid >/dev/null
}
check "DELETE with a malformed gracePeriodSeconds is refused and deletes nothing" grace_syntax

secret_string_data() {
  K apply -f - <<'YAML' || return 1
apiVersion: v1
kind: Secret
metadata: {name: strings, namespace: fid}
data: {a: eHl6, b: eHl6}
stringData: {a: hello}
YAML
  equals "$(K get secret strings -n fid -o jsonpath='{.data.a} {.data.b} {.stringData}')" "aGVsbG8= eHl6 " || return 1
  K create -n fid -f - <<'YAML' || return 1
apiVersion: v1
kind: Secret
metadata: {name: created-strings}
stringData: {token: abc}
YAML
  equals "$(K get secret created-strings -n fid -o jsonpath='{.data.token} {.stringData}')" "YWJj "
}
check "a Secret's stringData is stored in data and not kept" secret_string_data

too_large() {
  head -c 1700000 /dev/zero | tr '\0' 'a' >"$WORK/holder"
  printf '{"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"big"},"spec":{"holderIdentity":"%s"}}' \
    "$(cat "$WORK/holder")" >"$WORK/lease.json"
  equals "$(curl_status POST /apis/coordination.k8s.io/v1/namespaces/fid/leases application/json "$WORK/lease.json")" "500" || return 1
  contains "$(cat "$WORK/body")" 'etcdserver: request is too large' || return 1
  ! K get lease big -n fid >/dev/null 2>&1
}
check "an object over the storage limit is refused" too_large

event_columns() {
  K create -n fid -f - <<'YAML' >/dev/null || return 1
apiVersion: v1
kind: Event
metadata: {name: web.1}
involvedObject: {kind: Pod, name: web, namespace: fid}
reason: Pulled
message: "pulled the image  "
type: Normal
source: {component: kubelet, host: node-1}
count: 3
YAML
  local out; out=$(K get events -n fid)
  equals "$(head -1 <<<"$out" | tr -s ' ')" "LAST SEEN TYPE REASON OBJECT MESSAGE" || return 1
  contains "$(tail -1 <<<"$out" | tr -s ' ')" "Normal Pulled pod/web pulled the image" || return 1
  out=$(K get events -n fid -o wide)
  equals "$(head -1 <<<"$out" | tr -s ' ')" "LAST SEEN TYPE REASON OBJECT SUBOBJECT SOURCE MESSAGE FIRST SEEN COUNT NAME" || return 1
  contains "$(tail -1 <<<"$out" | tr -s ' ')" "kubelet, node-1 pulled the image <unknown> 3 web.1"
}
check "kubectl get events prints the event columns" event_columns

validation_fallback() {
  # kubectl validates a kind the OpenAPI v3 index lacks against the v2 document.
  local out; out=$(K apply -f - 2>&1 <<'YAML'
apiVersion: example.net/v1
kind: Uninstalled
metadata: {name: u, namespace: fid}
YAML
)
  contains "$out" 'no matches for kind "Uninstalled" in version "example.net/v1"'
}
check "a custom resource without its CRD fails on the missing kind, not on validation" validation_fallback

rbac_defaults() {
  equals "$(K get clusterroles cluster-admin admin edit view -o name | tr '\n' ' ')" \
    "clusterrole.rbac.authorization.k8s.io/cluster-admin clusterrole.rbac.authorization.k8s.io/admin clusterrole.rbac.authorization.k8s.io/edit clusterrole.rbac.authorization.k8s.io/view " || return 1
  K create serviceaccount viewer -n fid >/dev/null || return 1
  K create rolebinding viewer -n fid --clusterrole=view --serviceaccount=fid:viewer >/dev/null || return 1
  local as=(--as system:serviceaccount:fid:viewer)
  equals "$(K auth can-i list deployments.apps -n fid "${as[@]}")" "yes" || return 1
  equals "$(K auth can-i create deployments.apps -n fid "${as[@]}" 2>/dev/null)" "no" || return 1
  local list; list=$(K auth can-i --list -n fid "${as[@]}" | tr -s ' ') || return 1
  contains "$list" "deployments.apps [] [] [get list watch]" || return 1
  contains "$(K auth can-i --list | tr -s ' ')" "*.* [] [] [*]"
}
check "default ClusterRoles exist and kubectl auth can-i --list reports the rules held" rbac_defaults

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
