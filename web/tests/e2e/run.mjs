// Runs every *.e2e.mjs suite in this folder under Node's test runner, one file
// at a time (each shares one browser and starts its own harnesses).
import { readdirSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith(".e2e.mjs"))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => here + f);
// The tests wait for states, not clocks; the per-test limit only ends a test
// that waits for a state that never comes, far past what any test takes on a
// loaded machine.
const r = spawnSync(
  process.execPath,
  ["--test", "--test-concurrency=1", "--test-timeout=1200000", ...files],
  { stdio: "inherit" },
);
process.exit(r.status ?? 1);
