// Runs the in-browser benchmarks (bench/chromium/*.bench.mjs) on the end-to-end
// rig: the built page in headless Chromium on a real harness. Each module
// exports `run()` and prints its own figures.
import { startRig, stopRig } from "../../tests/e2e/rig.mjs";
import { benchFiles } from "../select.mjs";

const { here, files } = benchFiles(import.meta.url, "chromium");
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
