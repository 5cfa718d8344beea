#!/usr/bin/env bash
# Cross-checks our constraint dialect against the Go semver package (Debian's
# golang-github-masterminds-semver-dev) over every pair of a constraint list
# and a version list. Skipped (exit 77) when Go or the package is missing.
set -euo pipefail
eval_bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
gopath=/usr/share/gocode
if ! command -v go >/dev/null || [ ! -d "$gopath/src/github.com/Masterminds/semver" ]; then
  echo "go or the Go semver package is missing; skipping"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
GO111MODULE=off GOPATH="$gopath" GOCACHE="$work/cache" \
  go build -o "$work/oracle" "$here/testdata/semver_oracle.go"

constraints=(
  "" "*" "x" "1" "1.2" "1.2.3" "=1.2.3" "v1.2.3" "!=1.2.3" "!=1.2" "!=1" "!=1.2.x" ">1.2.3" ">1.2" ">1"
  ">0" "<1.2.3" "<1.2" "<1" ">=1.2.3" "=>1.2" "<=1.2.3" "<=1.2" "=<1" "~1.2.3" "~1.2" "~1" "~0"
  "~0.0" "~>1.2.3" "^1.2.3" "^1.2" "^1" "^0.2.3" "^0.2" "^0.0.3" "^0.0" "^0" "1.2.x" "1.x" "1.*.3"
  "1.2 - 1.4.5" "1.2.3 - 2" "1 - 2 || 4" ">=1.2, <2" ">=1.2 <2" ">= 1.2 , < 2" "<1 || >=3"
  "<1||>=3" ">=1.0.0-0" ">=1.0.0-0 <2.0.0" ">=2.0.0-0" "^1.0.0-alpha" "~1.2.3-beta.2"
  "<1.0.0-rc.1" "1.2.3-rc.1" ">1.2.3-alpha.1" "latest" ">>1" "1x" "1.2.3.4" ">=1.0 !" "~1.2.3-"
  ">= 1.2 ||" " >1 " ">1 1 - 2" "v1.x" "1.2.3+build" ">=01.2"
)
versions=(
  "0.0.0" "0.0.3" "0.0.4" "0.2.3" "0.2.9" "0.3.0" "0.9.9" "1" "1.0.0" "1.1" "1.2.0" "1.2.2" "1.2.3"
  "v1.2.3" "1.2.4" "1.2.9" "1.3.0" "1.4.5" "1.4.6" "1.9.9" "2.0.0" "2.9.0" "3.0.0" "4.1.0"
  "11.1.9" "11.2.0" "1.0.0-alpha" "1.0.0-beta" "1.0.0-rc.1" "1.2.3-beta.10" "1.2.3-rc.1"
  "1.5.0-rc.1" "2.0.0-rc.1" "1.2.3+build.1" "1.2.3-01" "1.2.3.4" "latest" "01.02.03"
  "v" "1." "v1" "1.2.3-" "1.2.3+" "1.2.3-a..b" "1.2.3-a+b+c" "1.2.3+b-c.d" "1.2-x.y+z" "1.2.3-0" "1-alpha"
)
for c in "${constraints[@]}"; do
  for v in "${versions[@]}"; do
    printf '%s\t%s\n' "$c" "$v"
  done
done >"$work/pairs"

"$work/oracle" <"$work/pairs" >"$work/want"
"$eval_bin" <"$work/pairs" >"$work/got"
if ! diff <(paste "$work/pairs" "$work/want") <(paste "$work/pairs" "$work/got") >"$work/diff"; then
  echo "decisions differ from the Go semver package (< Go, > ours):"
  head -50 "$work/diff"
  exit 1
fi
echo "$(wc -l <"$work/pairs") pairs agree"
