// Bundles the reader's mutation loop the way the page is bundled, runs it, and writes
// each distinct finding to fuzz/findings/. Usage: node fuzz/run.mjs [SECONDS] [SEED]
import { Buffer } from "node:buffer";
import console from "node:console";
import { mkdirSync, writeFileSync } from "node:fs";
import process from "node:process";
import { URL, fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const seconds = Number(process.argv[2] ?? "30");
const seed = Number(process.argv[3] ?? "1");

const result = await build({
  root,
  configFile: false,
  logLevel: "warn",
  build: { ssr: "fuzz/rekordbox.ts", write: false, minify: false, target: "node20" },
});
const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
const chunk = outputs.find((o) => o.type === "chunk" && o.isEntry);
const loop = await import(
  `data:text/javascript;base64,${Buffer.from(chunk.code).toString("base64")}`
);
const report = loop.fuzz(seconds, seed);
console.log(
  `rekordbox reader: ${report.runs} mutants in ${report.seconds.toFixed(0)} s ` +
    `(${Math.round(report.runs / report.seconds)}/s), ${report.refused} refused by the reader, ` +
    `${report.findings.length} distinct findings`,
);
if (report.findings.length > 0) {
  mkdirSync(`${root}/fuzz/findings`, { recursive: true });
  report.findings.forEach(({ what, input }, i) => {
    const file = `fuzz/findings/finding-${i + 1}.xml`;
    writeFileSync(`${root}/${file}`, input);
    console.log(`  ${what} (${file}, ${input.length} chars)`);
  });
}
process.exitCode = report.findings.length === 0 ? 0 : 1;
