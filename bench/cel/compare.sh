#!/usr/bin/env bash
# Compares our CEL evaluator with the @bufbuild/cel evaluator (Node.js) on the
# same 10,000 objects and prints the speed ratio.
# Usage: bench/cel/compare.sh BUILD_DIR   (after scripts/install-deps.sh and a build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
expr="status.conditions.filter(c, c.type == 'Ready').all(c, c.status == 'True')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export NODE_PATH="$root/test/cel/node_modules"
# Node resolves ES module imports from the script's directory, so run the
# scripts from a copy beside the pinned node_modules.
cp "$here/gen_objects.mjs" "$here/bufbuild_eval.mjs" "$root/test/cel/"
trap 'rm -rf "$work" "$root/test/cel/gen_objects.mjs" "$root/test/cel/bufbuild_eval.mjs"' EXIT
node "$root/test/cel/gen_objects.mjs" "$work/objects.json" 10000

node "$root/test/cel/gen_objects.mjs" "$work/few.json" 200

# run LABEL FILE ROUNDS: both evaluators on the same objects, then the ratio.
run() {
  local ours theirs
  ours="$("$build/bench/cel/bench_cel_eval" "$2" "$3" "$expr")"
  theirs="$(node "$root/test/cel/bufbuild_eval.mjs" "$2" "$3" "$expr")"
  echo "$1"
  echo "  ours:          $ours"
  echo "  @bufbuild/cel: $theirs"
  python3 - "$ours" "$theirs" <<'PY'
import json, sys
ours, theirs = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if ours["trues"] != theirs["trues"]:
    sys.exit(f"results differ: {ours['trues']} vs {theirs['trues']} true")
print(f"  ratio: {theirs['ns_per_object'] / ours['ns_per_object']:.1f}x faster "
      f"({ours['ns_per_object']:.0f} ns vs {theirs['ns_per_object']:.0f} ns per object)")
PY
}
run "10,000 objects (best of 20 rounds):" "$work/objects.json" 20
run "200 objects, cache-resident (best of 1000 rounds):" "$work/few.json" 1000
