// Runs the in-browser benchmarks (bench/chromium/*.bench.mjs) on the end-to-end
// rig: the built page in headless Chromium on a real harness. Each module
// exports `run()` and prints its own figures.
import { readdirSync } from "node:fs";
import os from "node:os";
import { fileURLToPath } from "node:url";
import { startRig, stopRig } from "../../tests/e2e/rig.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith(".bench.mjs"))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();
const load = os.loadavg().map((n) => n.toFixed(1));
console.log(`chromium benchmarks, ${os.cpus().length} CPUs, load average ${load.join(" ")}`);
await startRig();
let status = 0;
try {
  for (const f of files) {
    console.log(`-- ${f}`);
    const mod = await import(here + f);
    try {
      await mod.run();
    } catch (e) {
      console.error(`${f}: ${e?.stack ?? e}`);
      status = 1;
    }
  }
} finally {
  await stopRig();
}
process.exit(status);
