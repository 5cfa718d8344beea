#!/usr/bin/env python3
"""The same status patch rounds as patch_bench, request for request (read the
object, a merge patch of its status with the changed Ready condition, then
the status step's merge patch, empty here since only a condition changed)
from one keep-alive HTTPS connection, to compare a warm client with a warm
client.

usage: keepalive.py KUBECONFIG NAME COUNT  -> mean milliseconds per round
"""
import base64, http.client, json, ssl, sys, tempfile, time, urllib.parse

import yaml

kubeconfig, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
cfg = yaml.safe_load(open(kubeconfig))
cluster = cfg["clusters"][0]["cluster"]
user = cfg["users"][0]["user"]
ctx = ssl.create_default_context()
ctx.load_verify_locations(cadata=base64.b64decode(cluster["certificate-authority-data"]).decode())
url = urllib.parse.urlparse(cluster["server"])
conn = http.client.HTTPSConnection(url.hostname, url.port, context=ctx)
headers = {"Authorization": "Bearer " + user["token"], "Accept": "application/json"}
path = "/apis/source.belzin/v1/namespaces/default/gitrepositories/" + name

start = time.perf_counter()
for i in range(count):
    conn.request("GET", path, headers=headers)
    live = json.loads(conn.getresponse().read())
    conditions = [c for c in live.get("status", {}).get("conditions", []) if c["type"] != "Ready"]
    conditions.append({"type": "Ready", "status": "True", "reason": "Succeeded",
                       "message": "round %d" % i, "lastTransitionTime": "2024-01-01T00:00:00Z",
                       "observedGeneration": live["metadata"].get("generation", 0)})
    body = json.dumps({"metadata": {"resourceVersion": live["metadata"]["resourceVersion"]},
                       "status": {"conditions": conditions}})
    for patch in (body, "{}"):
        conn.request("PATCH", path + "/status", body=patch,
                     headers=dict(headers, **{"Content-Type": "application/merge-patch+json"}))
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            sys.exit("patch failed: %d" % resp.status)
print("%.3f" % ((time.perf_counter() - start) * 1000 / count))
