// What the benchmark runners share: the *.bench.mjs files beside the runner
// (those whose names contain an argument, when there are any), and the run's
// opening line with the machine's cores and load.
import { readdirSync } from "node:fs";
import os from "node:os";
import { fileURLToPath } from "node:url";

// `runner` is the runner's import.meta.url; answers its folder and the files.
export function benchFiles(runner, kind) {
  const here = fileURLToPath(new URL(".", runner));
  const only = process.argv.slice(2);
  const files = readdirSync(here)
    .filter((f) => f.endsWith(".bench.mjs"))
    .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
    .sort();
  const load = os.loadavg().map((n) => n.toFixed(1));
  console.log(`${kind} benchmarks, ${os.cpus().length} CPUs, load average ${load.join(" ")}`);
  return { here, files };
}
