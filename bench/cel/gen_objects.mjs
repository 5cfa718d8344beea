// Writes N deterministic Kubernetes-like objects with status conditions.
// Usage: node gen_objects.mjs OUT.json [N]
import { writeFileSync } from "node:fs";

const out = process.argv[2];
const n = Number(process.argv[3] || 10000);
let seed = 42;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const types = ["Ready", "Reconciling", "Stalled", "Healthy", "Available"];
const objects = [];
for (let i = 0; i < n; i++) {
  const conditions = [];
  const count = 1 + Math.floor(rand() * 4);
  for (let c = 0; c < count; c++) {
    conditions.push({
      type: types[(i + c) % types.length],
      status: rand() < 0.8 ? "True" : "False",
      reason: "Succeeded",
      message: `object ${i} condition ${c}`,
      observedGeneration: 1 + (i % 3),
      lastTransitionTime: "2024-01-01T00:00:00Z",
    });
  }
  objects.push({
    apiVersion: "example.com/v1",
    kind: "Widget",
    metadata: { name: `w-${i}`, namespace: "default", generation: 1 + (i % 3) },
    spec: { replicas: i % 5 },
    status: { observedGeneration: 1 + (i % 3), conditions },
  });
}
writeFileSync(out, JSON.stringify(objects));
