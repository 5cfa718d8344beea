#!/usr/bin/env python3
"""Sends seeded random, mostly malformed requests to a development cluster it
starts itself and checks that every answer is a 2xx/4xx and the server stays
up. Bounded: a fixed number of requests on loopback."""
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

binary = os.path.join(os.environ.get("QV_BINARY_DIR", "."), "devcluster", "devcluster")
work = tempfile.mkdtemp(prefix="devcluster-fuzz.")
out = open(os.path.join(work, "port"), "w+")
server = subprocess.Popen([binary, "--port", "0", "--insecure-http"], stdout=out, stderr=subprocess.DEVNULL)
port = None
for _ in range(100):
    out.seek(0)
    text = out.read().strip()
    if text:
        port = int(text.split()[0])
        break
    time.sleep(0.05)
if port is None:
    server.kill()
    print("devcluster did not start")
    print("0 passed, 1 failed")
    sys.exit(1)
random.seed(7)
paths = ["/api/v1/namespaces/default/configmaps", "/api/v1/namespaces/default/configmaps/x",
         "/apis/apps/v1/namespaces/default/deployments", "/apis/apps/v1/namespaces/default/deployments/d",
         "/api/v1/namespaces", "/api/v1/namespaces/zz", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
         "/apis/rbac.authorization.k8s.io/v1/clusterroles", "/api/v1/namespaces/default/serviceaccounts/default/token",
         "/apis/apps/v1/namespaces/default/deployments/d/scale", "/api/v1/namespaces/default/pods/p/status",
         "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", "/api/v1/namespaces/default/%2e%2e/x", "/apis/x/y/z/w/v/u"]
cts = ["application/json", "application/yaml", "application/merge-patch+json", "application/json-patch+json",
       "application/strategic-merge-patch+json", "application/apply-patch+yaml", "application/vnd.kubernetes.protobuf", "text/plain"]
def rnd_value(d=0):
    r = random.random()
    if d > 3 or r < 0.3: return random.choice([None, True, 1, -5, 1.5, "x", "", "Bad_Name", "a"*300, [], {}])
    if r < 0.6: return [rnd_value(d+1) for _ in range(random.randint(0,3))]
    keys = ["apiVersion","kind","metadata","name","namespace","spec","status","data","replicas","selector","template",
            "containers","labels","annotations","finalizers","ownerReferences","managedFields","op","path","value",
            "resourceVersion","uid","generateName","$patch","matchLabels","rules","subjects","roleRef","versions","names","group","scope"]
    return {random.choice(keys): rnd_value(d+1) for _ in range(random.randint(0,5))}
def pb_varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7f) | 0x80]); v >>= 7
    return out + bytes([v])
def pb_bytes(n, data): return pb_varint(n << 3 | 2) + pb_varint(len(data)) + data
def pb_number(n, v): return pb_varint(n << 3) + pb_varint(v)
def pb_envelope(api_version, kind, raw):
    return b"k8s\x00" + pb_bytes(1, pb_bytes(1, api_version) + pb_bytes(2, kind)) + pb_bytes(2, raw)
# Well-formed protobuf bodies that mutations then damage: every decoding path gets reached.
meta = pb_bytes(1, pb_bytes(1, b"d") + pb_bytes(11, pb_bytes(1, b"app") + pb_bytes(2, b"d")))
container = pb_bytes(1, b"c") + pb_bytes(2, b"nginx") + pb_bytes(8, pb_bytes(2, pb_bytes(1, b"cpu") + pb_bytes(2, pb_bytes(1, b"1"))))
protobuf_bodies = [
    pb_envelope(b"apps/v1", b"Deployment", meta + pb_bytes(2, pb_number(1, 2) + pb_bytes(2, pb_bytes(1, pb_bytes(1, b"app") + pb_bytes(2, b"d")))
                + pb_bytes(3, pb_bytes(1, pb_bytes(11, pb_bytes(1, b"app") + pb_bytes(2, b"d"))) + pb_bytes(2, pb_bytes(2, container)))
                + pb_bytes(4, pb_bytes(2, pb_bytes(1, pb_number(1, 1) + pb_bytes(3, b"25%")))))),
    pb_envelope(b"v1", b"ConfigMap", meta + pb_bytes(2, pb_bytes(1, b"k") + pb_bytes(2, b"v")) + pb_bytes(3, pb_bytes(1, b"b") + pb_bytes(2, b"\xff"))),
    pb_envelope(b"rbac.authorization.k8s.io/v1", b"ClusterRole", meta + pb_bytes(2, pb_bytes(1, b"get") + pb_bytes(3, b"pods"))),
]
def mutated_protobuf():
    b = bytearray(random.choice(protobuf_bodies))
    for _ in range(random.randint(1, 4)):
        i = random.randrange(4, len(b))
        if random.random() < 0.2: del b[i:]
        elif i < len(b): b[i] = random.getrandbits(8)
        if len(b) <= 4: break
    return bytes(b)
def body():
    r = random.random()
    if r < 0.1: return bytes(random.getrandbits(8) for _ in range(random.randint(0,64)))
    if r < 0.2: return b"k8s\x00" + bytes(random.getrandbits(8) for _ in range(random.randint(0,64)))
    if r < 0.35: return mutated_protobuf()
    v = rnd_value()
    if random.random() < 0.5 and isinstance(v, dict):
        v.setdefault("apiVersion", random.choice(["v1","apps/v1","apiextensions.k8s.io/v1"]))
        v.setdefault("kind", random.choice(["ConfigMap","Deployment","Namespace","CustomResourceDefinition"]))
        v.setdefault("metadata", {"name": random.choice(["x","d","zz","p"])})
    return json.dumps(v).encode()
statuses = {}
bad = []
for i in range(2000):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    m = random.choice(["GET","POST","PUT","PATCH","DELETE","HEAD"])
    q = random.choice(["", "?fieldManager=f", "?dryRun=All", "?labelSelector=a%20in%20(", "?fieldSelector=x", "?limit=1&continue=abc",
                       "?watch=1&timeoutSeconds=0", "?force=true&fieldManager=m", "?resourceVersion=99999999999999999999", "?fieldValidation=Strict"])
    try:
        pth = random.choice(paths); bd = body()
        c.request(m, pth + q, body=bd, headers={"Content-Type": random.choice(cts)})
        r = c.getresponse(); b = r.read()
        if r.status >= 500:
            bad.append((m, pth + q, bd[:200], b[:300]))
        statuses[r.status] = statuses.get(r.status, 0) + 1
    except Exception as e:
        statuses[type(e).__name__] = statuses.get(type(e).__name__, 0) + 1
    c.close()
alive = server.poll() is None
server.terminate()
server.wait(timeout=10)
out.close()
shutil.rmtree(work, ignore_errors=True)
print("statuses:", statuses)
for b in bad[:10]:
    print("5xx:", b)
failed = (0 if alive else 1) + (1 if bad else 0)
print("ok   server stayed up" if alive else "FAIL server died")
print("ok   no 5xx answers" if not bad else "FAIL %d 5xx answers" % len(bad))
print("%d passed, %d failed" % (2 - failed, failed))
sys.exit(1 if failed else 0)
