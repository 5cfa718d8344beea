// Evaluates the expression over every object with the @bufbuild/cel
// evaluator: planned once, objects converted to CEL input beforehand.
// Usage: node bufbuild_eval.mjs OBJECTS.json ROUNDS EXPRESSION
import { readFileSync } from "node:fs";
import { celEnv, parse, plan } from "@bufbuild/cel";

const [file, roundsText, expr] = process.argv.slice(2);
const rounds = Number(roundsText);
// JSON objects become CEL maps, integers CEL ints.
function toCel(v) {
  if (Array.isArray(v)) return v.map(toCel);
  if (v !== null && typeof v === "object") {
    return new Map(Object.entries(v).map(([k, x]) => [k, toCel(x)]));
  }
  if (typeof v === "number" && Number.isInteger(v)) return BigInt(v);
  return v;
}
// Every top-level field becomes a variable, as the health checks bind them.
const objects = JSON.parse(readFileSync(file, "utf8")).map((o) =>
  Object.fromEntries(Object.entries(o).map(([k, v]) => [k, toCel(v)])),
);
const program = plan(celEnv(), parse(expr));
let best = Infinity;
let trues = 0;
for (let r = 0; r < rounds; r++) {
  trues = 0;
  const start = process.hrtime.bigint();
  for (const o of objects) {
    if (program(o) === true) trues++;
  }
  const ns = Number(process.hrtime.bigint() - start);
  best = Math.min(best, ns);
}
console.log(JSON.stringify({ objects: objects.length, trues, ns_per_object: best / objects.length }));
