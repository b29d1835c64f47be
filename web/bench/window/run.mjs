// Runs the real-window benchmarks (bench/window/*.bench.mjs, or those whose
// names contain an argument) one after another, each in a process of its own
// with its own Xvfb and program; fails when any of them does.
import { readdirSync } from "node:fs";
import os from "node:os";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith(".bench.mjs"))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();
const load = os.loadavg().map((n) => n.toFixed(1));
console.log(`window benchmarks, ${os.cpus().length} CPUs, load average ${load.join(" ")}`);
let failed = 0;
for (const f of files) {
  console.log(`-- ${f}`);
  const r = spawnSync(process.execPath, [here + f], { stdio: "inherit" });
  if (r.status !== 0) failed++;
}
process.exit(failed ? 1 : 0);
