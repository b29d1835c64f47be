// An import of a 100,000-track rekordbox export in the real window, chosen in
// the real GTK file dialog: the XML is read in a worker loaded from the embedded
// assets, so the deck poll keeps being answered while the file is read, and the
// import ends in its banner with the library counted.
import { execFile } from "node:child_process";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { sleep, waitFor } from "./rig.mjs";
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

// Logs every bridge message's command and when it was sent and answered, in
// the page's own clock.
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
}

await inWindow("the window imports a 100,000-track file", [], async (browser, ctx) => {
  const file = join(ctx.tmp, "collection.xml");
  await writeFile(file, collectionXml());
  await (await browser.$(".statusbar b")).waitForExist();
  await browser.execute(installProbe);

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
      const log = await browser.execute(() => window.__bridgeLog);
      expect(log.length > 0, "the probe saw no bridge message");
      const read = log.find((e) => e.cmd === "read_text_file");
      const imported = log.find((e) => e.cmd === "import_collection");
      expect(
        read?.replied && imported,
        `the flow's calls: ${JSON.stringify(log.filter((e) => e.cmd !== "deck_status"))}`,
      );
      // Between the file's text arriving and its payload leaving, the file was being
      // read; a reader on the main thread would let no poll answer in that stretch.
      const answered = log.filter(
        (e) => e.cmd === "deck_status" && e.replied > read.replied && e.replied < imported.sent,
      ).length;
      expect(
        answered > 0,
        `no deck poll was answered while the file was read (${(imported.sent - read.replied).toFixed(0)} ms)`,
      );
      // For the record, not a check: how long the page went without a deck
      // answer, while the file was read and over the whole flow.
      const gap = (from, to) => {
        const times = log
          .filter((e) => e.cmd === "deck_status" && e.replied > from && e.replied < to)
          .map((e) => e.replied);
        return Math.max(0, ...times.slice(1).map((t, i) => t - times[i]));
      };
      console.log(
        `  deck poll: ${answered} answers while the file was read (${(imported.sent - read.replied).toFixed(0)} ms); ` +
          `longest wait for one ${gap(read.replied, imported.sent).toFixed(0)} ms then, ` +
          `${gap(read.sent, imported.replied ?? Infinity).toFixed(0)} ms over the flow ` +
          `(${gap(read.sent, read.replied + 1).toFixed(0)} ms while the file's text came, ` +
          `${gap(imported.sent, (imported.replied ?? Infinity) + 1).toFixed(0)} ms while the import ran)`,
      );
      const count = new Intl.NumberFormat(
        await browser.execute("return new Intl.NumberFormat().resolvedOptions().locale"),
      ).format(TRACKS);
      await waitFor("the status bar's count", async () =>
        normalised(await (await browser.$(".statusbar")).getText()).includes(`${count} tracks`),
      );
      expect((await browser.$$(".app")).length === 1, "the page is no longer mounted");
    },
  );
});

report("import window");
