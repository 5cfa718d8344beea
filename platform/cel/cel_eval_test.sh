#!/usr/bin/env bash
# Runs the cel-eval command-line driver and checks its output and exit status.
set -u
bin="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fails=0

# check NAME WANT_STATUS WANT_STDOUT ARGS...
check() {
  local name="$1" want_status="$2" want="$3"
  shift 3
  local got status
  got="$("$bin" "$@")"
  status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: status $status, output $got; want $want_status, $want"
    fails=$((fails + 1))
  fi
}

printf '{"x": {"int64Value": "41"}, "s": {"stringValue": "a"}}' >"$dir/bindings.json"
printf '{"status": {"phase": "Ready", "replicas": 3}}' >"$dir/object.json"

check "literal" 0 '{"int64Value":"3"}' '1 + 2'
check "bindings" 0 '{"int64Value":"42"}' --bindings "$dir/bindings.json" 'x + 1'
check "bindings string" 0 '{"stringValue":"ab"}' --bindings "$dir/bindings.json" "s + 'b'"
check "json object fields" 0 '{"boolValue":true}' --json "$dir/object.json" "status.phase == 'Ready'"
check "json list" 0 '{"listValue":{"values":[{"int64Value":"3"}]}}' --json "$dir/object.json" '[status.replicas]'
check "missing field" 1 '{"error":"no such key: missing"}' --json "$dir/object.json" 'status.missing'
check "division by zero" 1 '{"error":"division by zero"}' '1 / 0'
check "parse error" 1 '{"error":"ERROR: <input>:1:4: Syntax error: mismatched input '"'"'<EOF>'"'"' expecting {'"'"'['"'"', '"'"'{'"'"', '"'"'('"'"', '"'"'.'"'"', '"'"'-'"'"', '"'"'!'"'"', '"'"'true'"'"', '"'"'false'"'"', '"'"'null'"'"', NUM_FLOAT, NUM_INT, NUM_UINT, STRING, BYTES, IDENTIFIER}\n | 1 +\n | ...^"}' '1 +'
check "negative literal" 0 '{"int64Value":"-1"}' '-1'
check "no expression" 1 '{"error":"usage: cel-eval [--bindings FILE | --json FILE] EXPRESSION"}'
check "missing file" 1 "{\"error\":\"cannot read $dir/none.json\"}" --json "$dir/none.json" 'true'
check "timestamp" 0 '{"objectValue":{"@type":"type.googleapis.com/google.protobuf.Timestamp","value":"2009-02-13T23:31:30Z"}}' "timestamp('2009-02-13T23:31:30Z')"

if [ "$fails" != 0 ]; then
  echo "$fails failures"
  exit 1
fi
echo "all cel-eval checks passed"
