// Bundles a TypeScript benchmark the way the page is bundled, then runs it in Node.
// Usage: node bench/run.mjs [bench/name.ts]   (default: bench/rekordbox.ts)
import { Buffer } from "node:buffer";
import console from "node:console";
import os from "node:os";
import process from "node:process";
import { URL, fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const entry = process.argv[2] ?? "bench/rekordbox.ts";

const result = await build({
  root,
  configFile: false,
  logLevel: "warn",
  build: { ssr: entry, write: false, minify: false, target: "node20" },
});
const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
const chunk = outputs.find((o) => o.type === "chunk" && o.isEntry);
if (!chunk) {
  console.error(`no entry chunk built for ${entry}`);
  process.exit(1);
}
const bench = await import(
  `data:text/javascript;base64,${Buffer.from(chunk.code).toString("base64")}`
);
// Timings on a shared machine swing with its load, so print it beside them.
const load = os.loadavg().map((n) => n.toFixed(1));
console.log(`node ${process.version}, ${os.cpus().length} CPUs, load average ${load.join(" ")}`);
process.exitCode = bench.main() ? 0 : 1;
