// Runs the window suites one after another: window.e2e.mjs and every
// *.window.mjs beside it (or those whose names contain an argument), each in a
// process of its own; fails when any of them does.
import { readdirSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f === "window.e2e.mjs" || f.endsWith(".window.mjs"))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();
let failed = 0;
for (const f of files) {
  console.log(`# ${f}`);
  const r = spawnSync(process.execPath, [here + f], { stdio: "inherit" });
  if (r.status !== 0) failed++;
}
console.log(`window suites: ${files.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
