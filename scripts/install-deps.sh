#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# This is the only place that lists packages. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # libraries
  nlohmann-json3-dev libfyaml-dev libcurl4-openssl-dev libboost-dev libssl-dev zlib1g-dev
  libfmt-dev libre2-dev prometheus-cpp-dev libicu-dev
  # drisken's tag database
  librocksdb-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev b3sum python3 python3-yaml python3-botocore curl tar gzip
  bubblewrap openssl
  # git client tests: a smart-HTTP git server behind nginx
  nginx-light fcgiwrap
  # git SSH tests: a real sshd; commit signing with OpenPGP keys
  openssh-server libgpgme-dev gnupg
  # artifact server benchmark: a load generator (against nginx-light above)
  wrk
  # SOPS tests: real age keys and files
  age
  # OCI registry tests: a real registry, a pusher, htpasswd files, a proxy, and the Go semver oracle
  docker-registry skopeo apache2-utils tinyproxy golang-go golang-github-masterminds-semver-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# kubectl (with its built-in kustomize) ships with the machine image, not with Debian.
if ! command -v kubectl >/dev/null; then
  echo "install-deps: kubectl 1.32 is required on PATH (it is not a Debian package)" >&2
  exit 1
fi

# The CEL conformance data and the reference JavaScript evaluator (npm, pinned
# by test/cel/package-lock.json) for the CEL conformance test and benchmark.
# Node.js 20 with npm ships with the machine image, like kubectl.
cel_dir="$(cd "$(dirname "$0")/.." && pwd)/test/cel"
if ! command -v npm >/dev/null; then
  echo "install-deps: node and npm are required on PATH for the CEL conformance data" >&2
  exit 1
fi
if ! grep -qs '"version": "0.6.2"' "$cel_dir/node_modules/@bufbuild/cel-spec/package.json"; then
  npm ci --prefix "$cel_dir" --no-audit --no-fund --silent >/dev/null
fi

# The independent SOPS reader (npm, pinned by test/sops/package-lock.json) that
# checks the documents written by the SOPS tests' encryptor.
sops_dir="$(cd "$(dirname "$0")/.." && pwd)/test/sops"
if ! grep -qs '"version": "4.0.2"' "$sops_dir/node_modules/sops-age/package.json"; then
  npm ci --prefix "$sops_dir" --no-audit --no-fund --silent >/dev/null
fi
