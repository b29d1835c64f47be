// Import of a generated rekordbox-style export of 25,000 tracks (100,000 cues,
// 500 crates) from the dialog's answer to the ok banner, beside the sum of its
// parts measured alone in the same run; then the export of that library. Each
// flow also gives the longest task it held the page's main thread with (goal:
// none over 50 ms), beside the longest task of the bare bridge calls carrying
// the same texts: the copy of a message into and out of the bridge is the
// engine's, outside the page's hands.
import { writeFileSync } from "node:fs";
import { Buffer } from "node:buffer";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { Harness, openPage } from "../../tests/e2e/rig.mjs";

const TRACKS = Number(process.env.VESKO_FLOWS_BENCH_TRACKS ?? 25000);
const CRATES = 500;

export function collectionXml(count = TRACKS) {
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<DJ_PLAYLISTS Version="1.0.0">'];
  out.push('  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>');
  out.push(`  <COLLECTION Entries="${count}">`);
  for (let i = 1; i <= count; i++) {
    out.push(
      `    <TRACK TrackID="${i}" Name="Track ${i} &amp; Friends" Artist="Artist ${i % 997}" Album="Album ${i % 211}" Genre="House" Kind="MP3 File" Size="9000000" TotalTime="${180 + (i % 240)}" Year="2020" AverageBpm="${(120 + (i % 12)).toFixed(2)}" DateAdded="2022-01-15" BitRate="320" SampleRate="44100" PlayCount="${i % 7}" Rating="0" Location="file://localhost/M:/Music/Artist%20${i % 997}/track%20${i}.mp3" Tonality="Am" Label="Label">`,
      `      <TEMPO Inizio="0.112" Bpm="${(120 + (i % 12)).toFixed(2)}" Metro="4/4" Battito="1"/>`,
      '      <POSITION_MARK Name="" Type="0" Start="0.112" Num="-1"/>',
      '      <POSITION_MARK Name="Drop" Type="0" Start="32.500" Num="0" Red="40" Green="226" Blue="20"/>',
      '      <POSITION_MARK Name="" Type="0" Start="64.000" Num="1" Red="230" Green="40" Blue="40"/>',
      '      <POSITION_MARK Name="" Type="4" Start="96.000" End="104.000" Num="-1"/>',
      "    </TRACK>",
    );
  }
  out.push(
    "  </COLLECTION>",
    "  <PLAYLISTS>",
    `    <NODE Type="0" Name="ROOT" Count="${CRATES / 10}">`,
  );
  let next = 1;
  for (let f = 0; f < CRATES / 10; f++) {
    out.push(`      <NODE Name="Folder ${f}" Type="0" Count="9">`);
    for (let l = 0; l < 9; l++) {
      out.push(`        <NODE Name="List ${f}-${l}" Type="1" KeyType="0" Entries="40">`);
      for (let e = 0; e < 40; e++) {
        out.push(`          <TRACK Key="${next}"/>`);
        next = (next % count) + 1;
      }
      out.push("        </NODE>");
    }
    out.push("      </NODE>");
  }
  out.push("    </NODE>", "  </PLAYLISTS>", "</DJ_PLAYLISTS>");
  return out.join("\n");
}

// The page's own reader and writer, bundled for Node as the page bundles them.
export async function rekordboxModule() {
  const root = fileURLToPath(new URL("../..", import.meta.url));
  const result = await build({
    root,
    configFile: false,
    logLevel: "warn",
    build: { ssr: "src/rekordbox/index.ts", write: false, minify: false, target: "node20" },
  });
  const chunk = (Array.isArray(result) ? result : [result])
    .flatMap((r) => r.output)
    .find((o) => o.isEntry);
  return import(`data:text/javascript;base64,${Buffer.from(chunk.code).toString("base64")}`);
}

const ms = (t0) => performance.now() - t0;

// Starts recording the page's long main-thread tasks (50 ms and over); the
// returned function gives the longest since then, 0 for none.
async function longTasks(page) {
  await page.evaluate(() => {
    window.__longest = 0;
    window.__longObserver?.disconnect();
    window.__longObserver = new window.PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    });
    window.__longObserver.observe({ type: "longtask" });
  });
  return async () => {
    // Entries are delivered after their task: let one more pass.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    return page.evaluate(() => window.__longest);
  };
}

const taskText = (t) => (t === 0 ? "none over 50 ms" : `${t.toFixed(0)} ms`);

async function heapSampler(page) {
  if (process.env.VESKO_FLOWS_BENCH_NO_HEAP) return async () => 0;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  let peak = 0;
  let on = true;
  const loop = (async () => {
    while (on) {
      const { metrics } = await cdp.send("Performance.getMetrics");
      peak = Math.max(peak, metrics.find((m) => m.name === "JSHeapUsedSize").value);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return async () => {
    on = false;
    await loop;
    return peak;
  };
}

export async function run() {
  const rb = await rekordboxModule();
  const h = new Harness({ audio: false });
  const file = h.path("collection.xml");
  const xml = collectionXml();
  writeFileSync(file, xml);
  const mb = (Buffer.byteLength(xml) / 1e6).toFixed(1);

  // The parts alone, the native calls made from a page through the same bridge
  // as the flow's (the reader and writer run in Node, as the page bundles them).
  const alone = await openPage(h);
  // Each message is handed to the page first, so the figures are the bridge
  // call's own: its time, and the longest main-thread task it held.
  const post = async (message) => {
    // In parts: one protocol message of a whole collection is more than the
    // browser takes.
    const PART = 1 << 24;
    await alone.page.evaluate(() => {
      window.__message = "";
    });
    for (let at = 0; at < message.length; at += PART) {
      await alone.page.evaluate(
        (part) => {
          window.__message += part;
        },
        message.slice(at, at + PART),
      );
    }
    const longest = await longTasks(alone.page);
    const result = await alone.page.evaluate(async () => {
      const t = performance.now();
      const reply = await window.webkit.messageHandlers.vesko.postMessage(window.__message);
      window.__message = null;
      return { ms: performance.now() - t, reply: reply.length < 1000 ? reply : null };
    });
    return { ...result, task: await longest() };
  };
  const read = await post(JSON.stringify({ cmd: "read_text_file", args: { path: file } }));
  const [tRead, bridgeRead] = [read.ms, read.task];
  let t0 = performance.now();
  const parsed = rb.readRekordboxXml(xml);
  const payload = {
    source: file,
    productName: parsed.product.name,
    productVersion: parsed.product.version,
    tracks: parsed.tracks,
    playlists: rb.toPayloadTree(parsed.playlists),
  };
  const message = JSON.stringify({ cmd: "import_collection", args: { payload } });
  const tParse = ms(t0);
  const imported = await post(message);
  const [tImport, bridgeImport] = [imported.ms, imported.task];
  const exportedAlone = await post(JSON.stringify({ cmd: "export_collection", args: {} }));
  const [tExport, bridgeExport] = [exportedAlone.ms, exportedAlone.task];
  const exported = await h.call("export_collection");
  t0 = performance.now();
  const out = rb.writeRekordboxXml(exported, { productName: "Vesko Studio" });
  const write = JSON.stringify({
    cmd: "write_text_file",
    args: { path: h.path("alone.xml"), contents: out },
  });
  const tWrite = ms(t0);
  const written = await post(write);
  const [tWriteFile, bridgeWrite] = [written.ms, written.task];
  await alone.close();
  await h.close();

  const fresh = new Harness({ audio: false });
  writeFileSync(fresh.path("collection.xml"), xml);
  const s = await openPage(fresh);
  try {
    const peak = await heapSampler(s.page);
    let longest = await longTasks(s.page);
    s.answerPlugin("plugin:dialog|open", { ok: fresh.path("collection.xml") });
    await s.page.getByRole("button", { name: "⇪ Import rekordbox XML" }).click();
    await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:dialog|open" && x.replied));
    let t0 = performance.now();
    await s.page.waitForSelector(".banner.ok", { timeout: 900000 });
    const tFlow = ms(t0);
    const heap = await peak();
    const flowTask = await longest();
    if (process.env.VESKO_FLOWS_BENCH_DETAIL)
      for (const c of s.calls.filter((c) => c.at >= s.callsOf("plugin:dialog|open")[0].at))
        console.log(
          `  ${c.cmd} at +${c.at - s.callsOf("plugin:dialog|open")[0].at} took ${c.doneAt - c.at} ms`,
        );
    const sum = tRead + tParse + tImport;
    console.log(
      `import of ${TRACKS} tracks (${mb} MB of XML): flow ${tFlow.toFixed(0)} ms vs parts ${sum.toFixed(0)} ms ` +
        `(read_text_file ${tRead.toFixed(0)}, readRekordboxXml with its message ${tParse.toFixed(0)}, import_collection ${tImport.toFixed(0)}) ` +
        `= ${(tFlow / sum).toFixed(2)}x; page peak JS heap ${(heap / 1e6).toFixed(0)} MB`,
    );
    console.log(
      `  longest main-thread task: flow ${taskText(flowTask)} (goal: none over 50 ms); ` +
        `bare bridge calls alone: read_text_file ${taskText(bridgeRead)}, import_collection ${taskText(bridgeImport)}; ` +
        `the reader alone (Node) ${tParse.toFixed(0)} ms`,
    );
    await s.page.locator(".banner").click();
    s.answerPlugin("plugin:dialog|save", { ok: fresh.path("export.xml") });
    await s.page.waitForFunction(() => !document.querySelector(".banner"));
    const peak2 = await heapSampler(s.page);
    longest = await longTasks(s.page);
    await s.page.getByRole("button", { name: "⇩ Export rekordbox XML" }).click();
    await s.waitForCalls((c) => c.some((x) => x.cmd === "plugin:dialog|save" && x.replied));
    t0 = performance.now();
    await s.page.waitForSelector(".banner.ok", { timeout: 900000 });
    const tExportFlow = ms(t0);
    const heap2 = await peak2();
    const exportTask = await longest();
    const sum2 = tExport + tWrite + tWriteFile;
    console.log(
      `export of ${TRACKS} tracks: flow ${tExportFlow.toFixed(0)} ms vs parts ${sum2.toFixed(0)} ms ` +
        `(export_collection ${tExport.toFixed(0)}, writeRekordboxXml with its message ${tWrite.toFixed(0)}, write_text_file ${tWriteFile.toFixed(0)}) ` +
        `= ${(tExportFlow / sum2).toFixed(2)}x; page peak JS heap ${(heap2 / 1e6).toFixed(0)} MB`,
    );
    console.log(
      `  longest main-thread task: flow ${taskText(exportTask)} (goal: none over 50 ms); ` +
        `bare bridge calls alone: export_collection ${taskText(bridgeExport)}, write_text_file ${taskText(bridgeWrite)}; ` +
        `the writer alone (Node) ${tWrite.toFixed(0)} ms`,
    );
  } finally {
    await s.close();
    await fresh.close();
  }
}
