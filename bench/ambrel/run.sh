#!/usr/bin/env bash
# Benchmarks of ambrel's artifact storage, as a user would run them:
#
# 1. Building an artifact from a tree of 20,000 files (200 MB) on one core,
#    against `tar --sort=name ... | gzip -6 -n | sha256sum`: the archive writer
#    alone, and the whole builder (copy, directory hash, archive).
# 2. The artifact file server against nginx serving the same directory under
#    the same load (wrk, 64 connections): requests per second for a small
#    file, throughput for a 1 GiB file, and the server's peak RSS meanwhile.
#
#   bench/ambrel/run.sh [BUILD_DIR] [RUNS] [all|build|server]
set -euo pipefail

build=${1:-build}
runs=${2:-3}
part=${3:-all}
work=${QV_BENCH_DIR:-/tmp/qv-ambrel-bench}
tool=$build/bench/ambrel/build_artifact
server=$build/bench/ambrel/file_server
for b in "$tool" "$server"; do
  if [ ! -x "$b" ]; then
    echo "run.sh: $b not built (cmake --build $build --target bench_ambrel_build_artifact bench_ambrel_file_server)" >&2
    exit 1
  fi
done
mkdir -p "$work"

build_bench() {
  tree=$work/tree
  if [ ! -d "$tree" ]; then
    # 20,000 files of 10 KB in 200 directories: half random, half text, so
    # the compressor does real work on both kinds.
    python3 - "$tree" <<'PY'
import os, sys, random
root = sys.argv[1]
rnd = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b"kind:", b"name:", b"value", b"\n"]
for d in range(200):
    os.makedirs(f"{root}/d{d:03}", exist_ok=True)
    for f in range(100):
        if f % 2:
            data = os.urandom(10240)
        else:
            data = b" ".join(rnd.choice(words) for _ in range(2048))[:10240]
        with open(f"{root}/d{d:03}/f{f:03}.yaml", "wb") as out:
            out.write(data)
PY
  fi
  du -sb "$tree" | awk '{printf "tree: %d files, %.0f MB\n", 20000, $1/1e6}'

  median() {
    local times=() start end
    for ((i = 0; i < runs; i++)); do
      rm -rf "$work/storage" && mkdir -p "$work/storage"
      sync
      start=$(date +%s.%N)
      "$@" >/dev/null
      end=$(date +%s.%N)
      times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
  }
  cat $(find "$tree" -type f) >/dev/null
  tar_s=$(median taskset -c 0 bash -c "tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - -C '$tree' . | gzip -6 -n | sha256sum")
  arc_s=$(median taskset -c 0 "$tool" --dir="$tree" --storage="$work/storage")
  full_s=$(median taskset -c 0 "$tool" --dir="$tree" --storage="$work/storage" --copy)
  printf 'archive, one core:      ours %.2fs  tar|gzip|sha256sum %.2fs  ratio %.2f\n' "$arc_s" "$tar_s" "$(echo "$arc_s / $tar_s" | bc -l)"
  printf 'full build, one core:   ours %.2fs  tar|gzip|sha256sum %.2fs  ratio %.2f\n' "$full_s" "$tar_s" "$(echo "$full_s / $tar_s" | bc -l)"
}
[ "$part" = server ] || build_bench
[ "$part" != build ] || exit 0

# File server against nginx, each given the same cores: two (both pinned to
# CPUs 0-1, nginx with 2 worker processes, ours with 2 I/O threads, wrk on
# the other CPUs) and all of them (nginx with one worker per core, ours with
# one I/O thread per core). Runs alternate between the two servers; the
# medians are printed.
if ! command -v wrk >/dev/null; then
  echo "run.sh: wrk is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
serve=$work/serve
mkdir -p "$serve"
head -c 1024 /dev/urandom >"$serve/small.tar.gz"
[ -f "$serve/big.tar.gz" ] || head -c $((1 << 30)) /dev/urandom >"$serve/big.tar.gz"
cat "$serve/big.tar.gz" >/dev/null
cores=$(nproc)

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# wrk's Transfer/sec in MB/s.
mbps() { awk '/Transfer\/sec/ {v=$2; u=substr(v,length(v)-1); v=substr(v,1,length(v)-2);
  if (u=="GB") v*=1024; else if (u=="KB") v/=1024; print v}'; }
rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
med() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {
  local label=$1 workers=$2 server_cpus=$3 client_cpus=$4
  local port_ours port_nginx ours_pid rss_start rss_end
  port_ours=$(free_port)
  port_nginx=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server { listen 127.0.0.1:$port_nginx; root $serve; }
}
CONF
  taskset -c "$server_cpus" nginx -c "$work/nginx.conf"
  taskset -c "$server_cpus" "$server" --root="$serve" --address="127.0.0.1:$port_ours" \
    --threads="$workers" >"$work/server.out" &
  ours_pid=$!
  trap 'kill $ours_pid 2>/dev/null; kill $(cat "$work/nginx.pid") 2>/dev/null' EXIT
  sleep 1
  local wrk=(taskset -c "$client_cpus" wrk -t4 -c64)
  local small_ours=() small_nginx=() big_ours=() big_nginx=()
  rss_start=$(rss_kb $ours_pid)
  for ((i = 0; i < runs; i++)); do
    small_ours+=("$("${wrk[@]}" -d5s "http://127.0.0.1:$port_ours/small.tar.gz" | awk '/Requests\/sec/ {print $2}')")
    small_nginx+=("$("${wrk[@]}" -d5s "http://127.0.0.1:$port_nginx/small.tar.gz" | awk '/Requests\/sec/ {print $2}')")
    big_ours+=("$("${wrk[@]}" -d10s --timeout 60s "http://127.0.0.1:$port_ours/big.tar.gz" | mbps)")
    big_nginx+=("$("${wrk[@]}" -d10s --timeout 60s "http://127.0.0.1:$port_nginx/big.tar.gz" | mbps)")
  done
  rss_end=$(rss_kb $ours_pid)
  kill $ours_pid
  wait $ours_pid || true
  kill "$(cat "$work/nginx.pid")"
  trap - EXIT
  local so sn bo bn
  so=$(printf '%s\n' "${small_ours[@]}" | med)
  sn=$(printf '%s\n' "${small_nginx[@]}" | med)
  bo=$(printf '%s\n' "${big_ours[@]}" | med)
  bn=$(printf '%s\n' "${big_nginx[@]}" | med)
  printf '%s: small file, 64 conns: ours %.0f req/s  nginx %.0f req/s  ours/nginx %.2f\n' \
    "$label" "$so" "$sn" "$(echo "$so / $sn" | bc -l)"
  printf '%s: 1 GiB file, 64 conns: ours %.0f MB/s  nginx %.0f MB/s  ours/nginx %.2f\n' \
    "$label" "$bo" "$bn" "$(echo "$bo / $bn" | bc -l)"
  printf '%s: file server peak RSS: %s KiB before, %s KiB after the 1 GiB runs\n' \
    "$label" "$rss_start" "$rss_end"
}

compare "2 cores" 2 0,1 "2-$((cores - 1))"
compare "$cores cores" "$cores" "0-$((cores - 1))" "0-$((cores - 1))"
