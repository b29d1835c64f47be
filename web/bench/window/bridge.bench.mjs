// The bridge in the real window (WebKitGTK under Xvfb, 1280 x 800, driven
// through WebKitWebDriver), each figure beside the bare native calls timed
// through the harness in the same run:
// - a 5,000-track crate's answer as the page sees it (asked, answered and
//   parsed), through the message handler and through the command door (the
//   page's own way for it), with the longest main-thread task meanwhile;
// - the import of a 100,000- and a 250,000-track collection, from the dialog's
//   answer to the banner: the whole flow beside the sum of its native calls, the
//   longest main-thread task (the time the thread ran without a break, told
//   apart from waits for a processor by its own run time), and the web
//   process's peak memory (this engine shows the page no heap figure);
// - the export of the same library, the same way.
// The bare calls run just before and just after the window's flows, and each
// flow is set beside their mean: this machine's own speed drifts by a tenth and
// more over the minutes a large import takes, and both runs are shown.
// The dialogs are answered in the page at once with the file's path, as the
// dialog plugin answers.
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Buffer } from "node:buffer";
import { clearInterval, setInterval } from "node:timers";
import { payload } from "../../tests/e2e/fixtures.mjs";
import { mainThreadClock } from "../../tests/window/rig.mjs";
import { check, inWindow, report } from "../../tests/window/suite.mjs";
import { collectionXml, rekordboxModule } from "../chromium/flows.bench.mjs";
import { fmt, libraryBatches, median, timedHarness } from "../library-data.mjs";

const SIZES = (process.env.VESKO_BRIDGE_BENCH_TRACKS ?? "100000,250000").split(",").map(Number);
const ROUNDS = 7;

// In the page: a chain of zero-delay timers notes every stretch over 16 ms in
// which the main thread ran no new task (this engine has no long-task
// entries); `__stallsWithin(from, to)` are those overlapping a span. A stall
// counts as a task for the time the thread ran in it (`longestTask`), not the
// time it waited for a processor on this loaded machine.
function longestTask(stalls, cpu) {
  let task = 0;
  let stall = 0;
  for (const s of stalls) {
    stall = Math.max(stall, s.to - s.from);
    task = Math.max(task, Math.min(s.to - s.from, cpu.within(s.epochFrom, s.epochTo).ran));
  }
  return { task, stall };
}
function taskProbe() {
  window.__stalls = [];
  let last = performance.now();
  const turn = () => {
    const now = performance.now();
    if (now - last > 16) {
      window.__stalls.push({
        from: last,
        to: now,
        epochFrom: performance.timeOrigin + last,
        epochTo: performance.timeOrigin + now,
      });
    }
    last = now;
    setTimeout(turn, 0);
  };
  setTimeout(turn, 0);
  window.__stallsWithin = (from, to) => window.__stalls.filter((s) => s.to > from && s.from < to);
}

// In the page: answers the file dialogs with `path` at once, and notes when the
// dialog answered and when the banner showed.
function flowProbe(path) {
  const handler = window.webkit.messageHandlers.vesko;
  window.__bridgeHandler = handler;
  if (!window.__post) window.__post = handler.postMessage.bind(handler);
  window.__flow = { chosen: null, banner: null };
  handler.postMessage = (message) => {
    if (/^\{"cmd":"plugin:dialog\|(open|save)"/.test(message)) {
      window.__flow.chosen = performance.now();
      return Promise.resolve(JSON.stringify({ ok: path }));
    }
    return window.__post(message);
  };
  document.querySelector(".banner")?.click();
  window.__bannerWatch?.disconnect();
  window.__bannerWatch = new MutationObserver(() => {
    if (window.__flow.banner === null && document.querySelector(".banner")) {
      window.__flow.banner = performance.now();
      window.__flow.text = document.querySelector(".banner").textContent;
    }
  });
  window.__bannerWatch.observe(document.body, { childList: true, subtree: true });
}

// The resident memory of the window's web process, sampled until stopped.
function memorySampler(pid) {
  let peak = 0;
  const sample = () => {
    try {
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      peak = Math.max(peak, Number(/^VmRSS:\s*(\d+)/m.exec(status)?.[1] ?? 0) * 1024);
    } catch {
      // gone
    }
  };
  const timer = setInterval(sample, 50);
  sample();
  return () => {
    clearInterval(timer);
    return peak;
  };
}

async function crateBench() {
  let bare = [];
  let crateId = 0;
  await inWindow(
    "the crate's answer in the window",
    async (dataDir) => {
      const h = timedHarness(dataDir);
      try {
        const { tracks, playlists } = libraryBatches().next().value;
        await h.call("import_collection", { payload: payload(tracks, playlists) });
        const { ok: tree } = await h.call("list_playlists");
        crateId = tree.find((n) => n.name === "Big Set").id;
        for (let i = 0; i < ROUNDS; i++)
          bare.push((await h.call("playlist_tracks", { playlistId: crateId })).ms);
      } finally {
        await h.close();
      }
    },
    async (browser, ctx) => {
      await browser.$(".statusbar b").waitForExist({ timeout: 60000 });
      await browser.execute(taskProbe);
      const cpu = mainThreadClock(ctx.driver.process.pid);
      await check("a 5,000-track crate's answer as the page sees it", async () => {
        const out = await browser.executeAsync(
          (id, rounds, done) => {
            const message = JSON.stringify({ cmd: "playlist_tracks", args: { playlistId: id } });
            const handler = window.webkit.messageHandlers.vesko;
            const ways = {
              handler: async () => JSON.parse(await handler.postMessage(message)),
              door: async () =>
                JSON.parse(
                  await (await fetch("/command", { method: "POST", body: message })).text(),
                ),
            };
            const result = { handler: [], door: [], handlerTask: [], doorTask: [], rows: 0 };
            (async () => {
              for (let i = 0; i < rounds; i++) {
                for (const way of ["handler", "door"]) {
                  const t0 = performance.now();
                  const answer = await ways[way]();
                  const t1 = performance.now();
                  result.rows = answer.ok.length;
                  result[way].push(t1 - t0);
                  // Let the probe's next turn land before the span is read.
                  await new Promise((r) => setTimeout(r, 50));
                  result[`${way}Task`].push(window.__stallsWithin(t0, t1));
                }
              }
            })().then(
              () => done(result),
              (e) => done({ error: String(e) }),
            );
          },
          crateId,
          ROUNDS,
        );
        if (out.error) throw new Error(out.error);
        const worst = (spans) => {
          const each = spans.map((stalls) => longestTask(stalls, cpu));
          return {
            task: Math.max(0, ...each.map((e) => e.task)),
            stall: Math.max(0, ...each.map((e) => e.stall)),
          };
        };
        const [doorTask, handlerTask] = [worst(out.doorTask), worst(out.handlerTask)];
        const b = median(bare);
        console.log(
          `${out.rows}-track crate's answer as the page sees it, median of ${ROUNDS}: command door ` +
            `${fmt(median(out.door))} ms (${fmt(median(out.door) - b)} beyond the bare call, goal ≤ 30), ` +
            `message handler ${fmt(median(out.handler))} ms (${fmt(median(out.handler) - b)} beyond); ` +
            `bare playlist_tracks ${fmt(b)} ms; longest main-thread task meanwhile: door ` +
            `${fmt(doorTask.task)} ms (longest stall ${fmt(doorTask.stall)}), handler ` +
            `${fmt(handlerTask.task)} ms (longest stall ${fmt(handlerTask.stall)})`,
        );
      });
      cpu.stop();
    },
  );
}

// The native calls of both flows, bare on a library of their own.
async function bareFlows(file, xml, rb) {
  const dir = await mkdtemp(join(tmpdir(), "vesko-bridge-bench-"));
  const h = timedHarness(dir);
  try {
    const read = await h.call("read_text_file", { path: file });
    const parsed = rb.readRekordboxXml(xml);
    const imported = await h.call("import_collection", {
      payload: {
        source: file,
        productName: parsed.product.name,
        productVersion: parsed.product.version,
        tracks: parsed.tracks,
        playlists: rb.toPayloadTree(parsed.playlists),
      },
    });
    const exported = await h.call("export_collection");
    const contents = rb.writeRekordboxXml(exported.ok, { productName: "Vesko Studio" });
    const written = await h.call("write_text_file", { path: `${file}.bare-export.xml`, contents });
    return { read: read.ms, import: imported.ms, export: exported.ms, write: written.ms };
  } finally {
    await h.close();
    await rm(dir, { recursive: true, force: true });
    await rm(`${file}.bare-export.xml`, { force: true });
  }
}

// Runs one flow from its button to its banner; answers its figures.
async function runFlow(browser, cpu, button, path, timeout) {
  // The flow before may still hold the busy flag after its banner (its refresh
  // of a large library): a click on a disabled button starts nothing.
  await browser.waitUntil(
    () =>
      browser.execute(
        (label) =>
          [...document.querySelectorAll("button")].some(
            (b) => b.textContent === label && !b.disabled,
          ),
        button,
      ),
    { timeout, interval: 250, timeoutMsg: `${button}: never enabled` },
  );
  await browser.execute(flowProbe, path);
  const memory = memorySampler(cpu.pid);
  await browser.execute(
    (label) =>
      [...document.querySelectorAll("button")].find((b) => b.textContent === label).click(),
    button,
  );
  await browser.waitUntil(() => browser.execute(() => window.__flow.banner !== null), {
    timeout,
    interval: 250,
    timeoutMsg: `${button}: no banner`,
  });
  const peak = memory();
  await browser.executeAsync((done) => setTimeout(done, 100));
  const flow = await browser.execute(() => ({
    ...window.__flow,
    stalls: window.__stallsWithin(window.__flow.chosen, window.__flow.banner),
  }));
  if (!flow.text.includes("Imported") && !flow.text.includes("Exported"))
    throw new Error(`${button}: ${flow.text}`);
  return { ms: flow.banner - flow.chosen, ...longestTask(flow.stalls, cpu), peak };
}

async function flowBench(count, rb) {
  const tmp = await mkdtemp(join(tmpdir(), "vesko-bridge-xml-"));
  const file = join(tmp, "collection.xml");
  try {
    const xml = collectionXml(count);
    await writeFile(file, xml);
    const mb = fmt(Buffer.byteLength(xml) / 1e6);
    const before = await bareFlows(file, xml, rb);
    let flows = null;
    await inWindow(`the flows of ${count} tracks in the window`, [], async (browser, ctx) => {
      await browser.$(".statusbar b").waitForExist({ timeout: 60000 });
      await browser.execute(taskProbe);
      const cpu = mainThreadClock(ctx.driver.process.pid);
      await check(`import and export of ${count} tracks`, async () => {
        const imported = await runFlow(browser, cpu, "⇪ Import rekordbox XML", file, 1800000);
        const out = join(tmp, "export.xml");
        const exported = await runFlow(browser, cpu, "⇩ Export rekordbox XML", out, 1800000);
        flows = { imported, exported, written: (await readFile(out)).length };
      });
      cpu.stop();
    });
    if (flows === null) return;
    const after = await bareFlows(file, xml, rb);
    const bare = Object.fromEntries(
      Object.keys(before).map((k) => [k, (before[k] + after[k]) / 2]),
    );
    const runs = (k) => `${fmt(before[k])} and ${fmt(after[k])}`;
    const { imported, exported, written } = flows;
    const sumImport = bare.read + bare.import;
    console.log(
      `import of ${count} tracks (${mb} MB of XML), dialog → banner ${fmt(imported.ms)} ms vs ` +
        `its native calls ${fmt(sumImport)} ms (read_text_file ${fmt(bare.read)}, import_collection ` +
        `${fmt(bare.import)}; bare runs before and after: ${runs("read")}, ${runs("import")}) = ` +
        `${(imported.ms / sumImport).toFixed(2)}x (goal ≤ 1.2); longest main-thread task ` +
        `${fmt(imported.task)} ms (goal ≤ 50; longest stall ${fmt(imported.stall)}); web process ` +
        `peak memory ${fmt(imported.peak / 1e6)} MB`,
    );
    const sumExport = bare.export + bare.write;
    console.log(
      `export of ${count} tracks (${fmt(written / 1e6)} MB written), dialog → banner ` +
        `${fmt(exported.ms)} ms vs its native calls ${fmt(sumExport)} ms (export_collection ` +
        `${fmt(bare.export)}, write_text_file ${fmt(bare.write)}; bare runs before and after: ` +
        `${runs("export")}, ${runs("write")}) = ${(exported.ms / sumExport).toFixed(2)}x ` +
        `(goal ≤ 1.2); longest main-thread task ${fmt(exported.task)} ms (goal ≤ 50; longest ` +
        `stall ${fmt(exported.stall)}); web process peak memory ${fmt(exported.peak / 1e6)} MB`,
    );
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
}

await crateBench();
const rb = await rekordboxModule();
for (const count of SIZES) await flowBench(count, rb);
report("window bridge benchmark");
