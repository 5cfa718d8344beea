// Writes the CEL conformance suite of @bufbuild/cel-spec as plain JSON:
// {name, suites: [...], tests: [{name, type, original: <SimpleTest in proto JSON>}]},
// where type is the result type a reference checker infers.
// Usage: node export-conformance.mjs OUT.json
import { writeFileSync } from "node:fs";
import { getConformanceSuite } from "@bufbuild/cel-spec/testdata/tests.js";
import { getTestRegistry } from "@bufbuild/cel-spec/testdata/registry.js";
import { toJson } from "@bufbuild/protobuf";
import { SimpleTestSchema } from "@bufbuild/cel-spec/cel/expr/conformance/test/simple_pb.js";

const registry = getTestRegistry();

function convert(suite) {
  return {
    name: suite.name,
    suites: (suite.suites || []).map(convert),
    tests: (suite.tests || []).map((t) => ({
      name: t.name,
      type: t.type,
      original: toJson(SimpleTestSchema, t.original, { registry }),
    })),
  };
}

const out = process.argv[2];
if (!out) {
  console.error("usage: node export-conformance.mjs OUT.json");
  process.exit(2);
}
writeFileSync(out, JSON.stringify(convert(getConformanceSuite())));
