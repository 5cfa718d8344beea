#!/usr/bin/env bash
# Screening a tree of 5,000 YAML files (100 of them marked for a policy)
# against `grep -rlF '"$imagepolicy"'`, and the whole policy application
# (screening plus parsing the marked files) against the same grep. Prints
# medians of five runs and the ratios ours/grep (goal: screening within 2x).
# Also renders the commit message benchmark.
#   bench/pellock/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
median_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(5000):
    d = os.path.join(root, f"team-{i % 50:02d}", f"app-{i:04d}")
    os.makedirs(d, exist_ok=True)
    marked = i % 50 == 0
    image = 'registry.example/app:1.0.0 # {"$imagepolicy": "bench:app"}' if marked else f"registry.example/other-{i}:2.{i}"
    with open(os.path.join(d, "deployment.yaml"), "w") as f:
        f.write(f"""apiVersion: apps/v1
kind: Deployment
metadata:
  name: app-{i:04d}
  namespace: team-{i % 50:02d}
  labels:
    app.kubernetes.io/name: app-{i:04d}
spec:
  replicas: 2
  selector:
    matchLabels:
      app.kubernetes.io/name: app-{i:04d}
  template:
    metadata:
      labels:
        app.kubernetes.io/name: app-{i:04d}
    spec:
      containers:
      - name: app
        image: {image}
        ports:
        - containerPort: 8080
        resources:
          requests:
            cpu: 100m
            memory: 128Mi
""")
PY

bench="$build/bench/pellock/pellock_screen_bench"
grep_cmd=(grep -rlF '"$imagepolicy"' --include='*.yaml' --include='*.yml' "$work/tree")
ours=$("$bench" screen "$work/tree")
theirs=$("${grep_cmd[@]}" | wc -l)
echo "files holding the token: ours $ours, grep $theirs"
screen_ms=$(median_ms "$bench" screen "$work/tree")
update_ms=$(median_ms "$bench" update "$work/tree")
grep_ms=$(median_ms "${grep_cmd[@]}")
ratio() { python3 -c "print(round($1/max($2,1),2))"; }
echo "screen 5,000 files: ours ${screen_ms} ms, grep -rlF ${grep_ms} ms, ratio $(ratio "$screen_ms" "$grep_ms")x"
echo "screen + parse 100 marked files: ours ${update_ms} ms, ratio to grep $(ratio "$update_ms" "$grep_ms")x"
"$build/bench/pellock/pellock_template_bench"
"$build/bench/pellock/pellock_automation_bench"
