#!/usr/bin/env bash
# Checks the command-line interface of envsubst-eval: exit codes, stdout and
# stderr for a strict and a lenient run.
set -u
bin="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
printf '{"app":"web","n":"3"}' > "$dir/vars.json"
fail=0
check() {  # name want_status want_stdout want_stderr_fragment cmd...
  local name="$1" want_status="$2" want_out="$3" want_err="$4"
  shift 4
  local out err status
  out="$("$@" 2>"$dir/err")"; status=$?
  err="$(cat "$dir/err")"
  if [[ "$status" != "$want_status" || "$out" != "$want_out" || "$err" != *"$want_err"* ]]; then
    echo "FAIL $name: status=$status out=[$out] err=[$err]"; fail=$((fail + 1))
  else
    echo "ok   $name"
  fi
}
check substitutes 0 'name: web-3' '' \
  bash -c "printf 'name: \${app}-\${n}' | '$bin' --vars '$dir/vars.json'"
check lenient_missing 0 'x: ' '' \
  bash -c "printf 'x: \${missing}' | '$bin' --vars '$dir/vars.json'"
check strict_missing 1 '' 'variable not set (strict mode): "missing"' \
  bash -c "printf 'x: \${missing}' | '$bin' --strict --vars '$dir/vars.json'"
check parse_error 1 '' 'missing closing brace' \
  bash -c "printf 'x: \${app' | '$bin' --vars '$dir/vars.json'"
check bad_vars 1 '' '' \
  bash -c "printf '[1]' > '$dir/bad.json'; printf 'x' | '$bin' --vars '$dir/bad.json'"
check no_vars_flag 2 '' 'usage' bash -c "printf 'x' | '$bin'"
echo "$((6 - fail)) passed, $fail failed"
[[ $fail == 0 ]]
