// Runs the real-window benchmarks (bench/window/*.bench.mjs, or those whose
// names contain an argument) one after another, each in a process of its own
// with its own Xvfb and program; fails when any of them does.
import { spawnSync } from "node:child_process";
import { benchFiles } from "../select.mjs";

const { here, files } = benchFiles(import.meta.url, "window");
let failed = 0;
for (const f of files) {
  console.log(`-- ${f}`);
  const r = spawnSync(process.execPath, [here + f], { stdio: "inherit" });
  if (r.status !== 0) failed++;
}
process.exit(failed ? 1 : 0);
