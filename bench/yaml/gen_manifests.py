#!/usr/bin/env python3
"""Writes a multi-document Kubernetes manifest stream of about SIZE_MB
megabytes as YAML (block style, as kubectl prints it) and the same objects as
one JSON array. Deterministic: the same arguments give the same bytes."""
import json
import random
import sys


def labels(r, app):
    return {"app": app, "tier": r.choice(["web", "api", "worker"]), "team": f"team-{r.randrange(20)}"}


def deployment(r, i):
    app = f"app-{i}"
    containers = []
    for c in range(r.randint(1, 3)):
        containers.append({
            "name": f"c{c}",
            "image": f"registry.example.com/{app}/c{c}:v1.{r.randrange(30)}.{r.randrange(10)}",
            "args": ["--port=8080", f"--replicas={r.randrange(9)}", "--verbose"],
            "env": [{"name": f"VAR_{k}", "value": r.choice(["true", "1", "yes", "text value", "0755"])}
                    for k in range(r.randint(2, 6))],
            "ports": [{"containerPort": 8080 + c, "protocol": "TCP", "name": f"http{c}"}],
            "resources": {"limits": {"cpu": "500m", "memory": "256Mi"},
                          "requests": {"cpu": "100m", "memory": "128Mi"}},
            "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080 + c},
                               "initialDelaySeconds": 5, "periodSeconds": 10},
        })
    return {
        "apiVersion": "apps/v1", "kind": "Deployment",
        "metadata": {"name": app, "namespace": f"ns-{i % 50}", "labels": labels(r, app),
                     "annotations": {"example.com/revision": str(r.randrange(1000)),
                                     "example.com/owner": "someone@example.com"}},
        "spec": {"replicas": r.randint(1, 5), "selector": {"matchLabels": {"app": app}},
                 "strategy": {"type": "RollingUpdate",
                              "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": 0}},
                 "template": {"metadata": {"labels": {"app": app}},
                              "spec": {"containers": containers, "terminationGracePeriodSeconds": 30}}},
    }


def configmap(r, i):
    data = {}
    for k in range(r.randint(2, 6)):
        kind = r.randrange(3)
        if kind == 0:
            data[f"key{k}"] = r.choice(["on", "1.5", "plain text", "a: b", "2001-12-14"])
        elif kind == 1:
            data[f"config{k}.properties"] = "".join(
                f"setting.{n}=value-{r.randrange(1000)}\n" for n in range(r.randint(5, 30)))
        else:
            data[f"script{k}.sh"] = "#!/bin/sh\nset -eu\n" + "".join(
                f"echo step {n}: $VAR_{n}\n" for n in range(r.randint(3, 15)))
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": f"config-{i}", "namespace": f"ns-{i % 50}"}, "data": data}


def service(r, i):
    return {"apiVersion": "v1", "kind": "Service",
            "metadata": {"name": f"svc-{i}", "namespace": f"ns-{i % 50}", "labels": labels(r, f"app-{i}")},
            "spec": {"type": r.choice(["ClusterIP", "NodePort"]), "selector": {"app": f"app-{i}"},
                     "ports": [{"name": "http", "port": 80, "targetPort": 8080, "protocol": "TCP"},
                               {"name": "metrics", "port": 9090, "targetPort": 9090, "protocol": "TCP"}]}}


def custom(r, i):
    return {"apiVersion": "example.com/v1beta2", "kind": "Widget",
            "metadata": {"name": f"widget-{i}", "namespace": f"ns-{i % 50}",
                         "finalizers": ["example.com/cleanup"]},
            "spec": {"interval": "5m0s", "timeout": "1m30s", "suspend": r.random() < 0.1,
                     "weight": round(r.random(), 3), "size": r.randrange(1 << 40),
                     "sources": [{"url": f"https://git.example.com/org/repo-{n}.git",
                                  "ref": {"branch": "main", "semver": ">=1.0.0 <2.0.0"}}
                                 for n in range(r.randint(1, 4))],
                     "values": {"nested": {"deep": {"list": [r.randrange(100) for _ in range(8)],
                                                     "flag": "off", "empty": None}}}},
            "status": {"conditions": [{"type": "Ready", "status": "True",
                                       "lastTransitionTime": "2024-05-01T12:00:00Z",
                                       "reason": "Succeeded", "message": "applied revision main@sha1:abc"}],
                       "observedGeneration": r.randint(1, 9)}}


def main():
    size_mb = float(sys.argv[1])
    yaml_path, json_path = sys.argv[2], sys.argv[3]
    r = random.Random(42)
    makers = [deployment, configmap, service, custom]
    docs, total, i = [], 0, 0
    sys.path.insert(0, "")
    import yaml  # Debian python3-yaml
    parts = []
    while total < size_mb * 1e6:
        doc = makers[i % 4](r, i)
        text = yaml.dump(doc, Dumper=yaml.CSafeDumper, default_flow_style=False, sort_keys=True)
        parts.append(text)
        docs.append(doc)
        total += len(text) + 4
        i += 1
    with open(yaml_path, "w") as f:
        f.write("---\n".join(parts))
    with open(json_path, "w") as f:
        json.dump(docs, f)
    print(f"{len(docs)} documents")


if __name__ == "__main__":
    main()
