// An import of a 100,000-track rekordbox export in the real window, chosen in
// the real GTK file dialog: a worker loaded from the embedded assets reads the
// file through the command door, reads the XML and sends the import itself, so
// between the chooser's answer and the banner the page's main thread never runs
// a long task and the deck poll keeps being answered; the import ends in its
// banner with the library counted.
import { execFile } from "node:child_process";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { mainThreadClock, sleep, waitFor } from "./rig.mjs";
import { artifacts, check, expect, inWindow, normalised, report } from "./suite.mjs";

const TRACKS = Number(process.env.VESKO_IMPORT_WINDOW_TRACKS ?? 100000);

function collectionXml() {
  const out = ['<?xml version="1.0" encoding="UTF-8"?>', '<DJ_PLAYLISTS Version="1.0.0">'];
  out.push('  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>');
  out.push(`  <COLLECTION Entries="${TRACKS}">`);
  for (let i = 1; i <= TRACKS; i++) {
    out.push(
      `    <TRACK TrackID="${i}" Name="Track ${i} &amp; Friends" Artist="Artist ${i % 997}" Genre="House" TotalTime="${180 + (i % 240)}" AverageBpm="124.00" Tonality="Am" Location="file://localhost/M:/Music/track%20${i}.mp3">`,
      '      <TEMPO Inizio="0.112" Bpm="124.00" Metro="4/4" Battito="1"/>',
      '      <POSITION_MARK Name="Drop" Type="0" Start="32.500" Num="0" Red="40" Green="226" Blue="20"/>',
      "    </TRACK>",
    );
  }
  out.push("  </COLLECTION>", "  <PLAYLISTS>", '    <NODE Type="0" Name="ROOT" Count="1">');
  out.push('      <NODE Name="First ten" Type="1" KeyType="0" Entries="10">');
  for (let i = 1; i <= 10; i++) out.push(`        <TRACK Key="${i}"/>`);
  out.push("      </NODE>", "    </NODE>", "  </PLAYLISTS>", "</DJ_PLAYLISTS>");
  return out.join("\n");
}

function xdotool(display, args) {
  return new Promise((resolve, reject) => {
    execFile("xdotool", args, { env: { ...process.env, DISPLAY: display } }, (error, stdout) =>
      // search exits 1 when it finds nothing.
      error && error.code !== 1 ? reject(error) : resolve(String(stdout)),
    );
  });
}

const visibleWindows = async (display) =>
  (await xdotool(display, ["search", "--onlyvisible", "--class", "."])).split("\n").filter(Boolean);

// Logs every message of the page's main thread to the message handler, with
// when it was sent and answered, in the page's own clock; and watches the main
// thread's tasks and the banner.
function installProbe() {
  const handler = window.webkit.messageHandlers.vesko;
  const post = handler.postMessage.bind(handler);
  // Held from the window, so the engine keeps this wrapper (and the property set
  // on it) instead of making a fresh one after a garbage collection.
  window.__bridgeHandler = handler;
  window.__bridgeLog = [];
  handler.postMessage = (message) => {
    const cmd = /"cmd":"([^"]*)"/.exec(message.substring(0, 80))?.[1];
    const entry = { cmd, sent: performance.now(), replied: null };
    window.__bridgeLog.push(entry);
    return post(message).then((reply) => {
      entry.replied = performance.now();
      return reply;
    });
  };
  // This engine has no long-task entries, so a chain of zero-delay timers stands
  // in: a turn that comes more than 50 ms after the one before means the main
  // thread ran no new task for that long, by a long task or by waiting for a
  // processor (the test tells the two apart).
  window.__longTasks = [];
  let last = performance.now();
  const turn = () => {
    const now = performance.now();
    if (now - last > 50) {
      window.__longTasks.push({
        from: performance.timeOrigin + last,
        to: performance.timeOrigin + now,
        start: last,
        end: now,
      });
    }
    last = now;
    setTimeout(turn, 0);
  };
  setTimeout(turn, 0);
  window.__bannerAt = null;
  new MutationObserver(() => {
    if (window.__bannerAt === null && document.querySelector(".banner")) {
      window.__bannerAt = performance.now();
    }
  }).observe(document.body, { childList: true, subtree: true });
}

await inWindow("the window imports a 100,000-track file", [], async (browser, ctx) => {
  const file = join(ctx.tmp, "collection.xml");
  await writeFile(file, collectionXml());
  await (await browser.$(".statusbar b")).waitForExist();
  await browser.execute(installProbe);
  const cpu = mainThreadClock(ctx.driver.process.pid);

  await check(
    "the file chosen in the GTK dialog imports while the deck poll keeps answering",
    async () => {
      const before = await visibleWindows(ctx.xvfb.display);
      const button = await browser.$("button=⇪ Import rekordbox XML");
      await button.click();
      const dialog = await waitFor("the file dialog", async () => {
        const now = await visibleWindows(ctx.xvfb.display);
        return now.find((id) => !before.includes(id));
      });
      // Typed until the dialog answers: keys sent before it is ready are lost.
      const dialogAnswered = () =>
        browser.execute(
          () => window.__bridgeLog.find((e) => e.cmd === "plugin:dialog|open")?.replied != null,
        );
      // Typed again for as long as the dialog stays up unanswered; once it is
      // gone, its answer is on its way.
      while (!(await dialogAnswered())) {
        const open = (await visibleWindows(ctx.xvfb.display)).includes(dialog);
        if (!open) {
          await waitFor("the file dialog's answer", dialogAnswered);
          break;
        }
        await sleep(1000);
        await xdotool(ctx.xvfb.display, ["windowfocus", "--sync", dialog]).catch(() => {});
        await xdotool(ctx.xvfb.display, ["key", "--clearmodifiers", "ctrl+l"]);
        await sleep(300);
        await xdotool(ctx.xvfb.display, ["type", "--delay", "5", file]);
        await sleep(300);
        await xdotool(ctx.xvfb.display, ["key", "Return"]);
        await sleep(1000);
      }
      expect(await dialogAnswered(), "the file dialog took no answer");

      const banner = await browser.$(".banner");
      await banner.waitForExist().catch(async () => {
        await browser.saveScreenshot(join(artifacts, "import-window.png"));
        const log = await browser.execute(() => window.__bridgeLog);
        const calls = log.filter((e) => !/^(deck_status|midi_)/.test(e.cmd)).slice(-12);
        throw new Error(`no banner after the import; the last calls: ${JSON.stringify(calls)}`);
      });
      const text = normalised(await banner.getText()).replace(/ \(click to dismiss\)$/, "");
      expect(
        text ===
          `Imported ${TRACKS} tracks, ${TRACKS} cues, 1 playlists. Run "Scan library" to resolve files on disk and compute identity hashes.`,
        `the banner reads ${JSON.stringify(text)}`,
      );
      const { log, longTasks, bannerAt } = await browser.execute(() => ({
        log: window.__bridgeLog,
        longTasks: window.__longTasks,
        bannerAt: window.__bannerAt,
      }));
      const chosen = log.find((e) => e.cmd === "plugin:dialog|open")?.replied;
      expect(chosen != null && bannerAt != null, "the probe saw no dialog answer or no banner");
      // The flow's calls are the worker's: none of them crosses the main thread.
      const flowCalls = log.filter((e) =>
        ["read_text_file", "import_collection"].includes(e.cmd),
      ).length;
      expect(flowCalls === 0, `${flowCalls} of the flow's calls went through the main thread`);
      // A stall is a long task only when the main thread was running for 50 ms of
      // it; a loaded machine may leave the thread waiting for a processor as long.
      const held = longTasks
        .filter((t) => t.end > chosen && t.start < bannerAt)
        .map((t) => ({ ms: t.to - t.from, ...cpu.within(t.from, t.to) }));
      const tasks = held.filter((t) => t.ran >= 50);
      expect(
        tasks.length === 0,
        `the main thread ran ${tasks.map((t) => `${t.ran.toFixed(0)} ms`).join(", ")} without a break between the chooser's answer and the banner`,
      );
      console.log(
        `  main-thread stalls over 50 ms: ${held.map((t) => `${t.ms.toFixed(0)} ms (${t.ran.toFixed(0)} running, ${t.queued.toFixed(0)} waiting for a processor)`).join(", ") || "none"}`,
      );
      const answers = log
        .filter((e) => e.cmd === "deck_status" && e.replied > chosen && e.replied < bannerAt)
        .map((e) => e.replied);
      expect(
        answers.length > 0,
        `no deck poll was answered over the flow (${(bannerAt - chosen).toFixed(0)} ms)`,
      );
      // For the record, not a check: how long the page went without a deck answer.
      const gap = Math.max(0, ...answers.slice(1).map((t, i) => t - answers[i]));
      console.log(
        `  deck poll: ${answers.length} answers over the flow (${(bannerAt - chosen).toFixed(0)} ms), ` +
          `longest wait for one ${gap.toFixed(0)} ms`,
      );
      const count = new Intl.NumberFormat(
        await browser.execute("return new Intl.NumberFormat().resolvedOptions().locale"),
      ).format(TRACKS);
      await waitFor("the status bar's count", async () =>
        normalised(await (await browser.$(".statusbar")).getText()).includes(`${count} tracks`),
      );
      expect((await browser.$$(".app")).length === 1, "the page is no longer mounted");
      // The library holds the collection as the import always made it.
      const library = await browser.executeAsync((done) => {
        const door = (m) =>
          fetch("/command", { method: "POST", body: m }).then(
            async (r) => JSON.parse(await r.text()).ok,
          );
        Promise.all([
          door('{"cmd":"library_stats","args":{}}'),
          door('{"cmd":"search_tracks","args":{"query":"\\"Track 99999\\""}}'),
        ]).then(
          ([stats, found]) => done({ stats, found }),
          (e) => done({ error: String(e) }),
        );
      });
      expect(
        library.stats?.total === TRACKS &&
          library.stats.prepped === TRACKS &&
          library.found?.rows.some(
            (r) => r.title === "Track 99999 & Friends" && r.artist === "Artist 299",
          ),
        `the library after the import: ${JSON.stringify(library)}`,
      );
    },
  );
  cpu.stop();
});

report("import window");
