// The page's web process killed in the middle of a set: the program says so on
// standard error and loads the page again, the decks, the crossfader and the
// recording go on in the program, and the page that comes back shows them and
// drives them.
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { payload, track, writeWav } from "../e2e/fixtures.mjs";
import {
  onDrives,
  processesUnder,
  startDriver,
  startPulse,
  stop,
  waitFor,
  within,
} from "./rig.mjs";
import {
  attach,
  check,
  clickAt,
  expect,
  inWindow,
  moveTo,
  normalised,
  pointer,
  program,
  report,
  resizeTo,
  shoot,
} from "./suite.mjs";

const tracks = [
  track(1, {
    title: "Night One",
    durationMs: 240000,
    location: { volumeKey: "letter:M", relPath: "night-one.wav" },
  }),
  track(2, {
    title: "Night Two",
    durationMs: 240000,
    location: { volumeKey: "letter:M", relPath: "night-two.wav" },
  }),
];

// The texts the page shows of the decks and the Record button.
async function shown(browser) {
  return browser.execute(() => ({
    play: [...document.querySelectorAll(".deck-play")].map((b) => ({
      text: b.textContent,
      disabled: b.disabled,
    })),
    tracks: [...document.querySelectorAll(".deck-track")].map((t) => t.textContent),
    record: [...document.querySelectorAll(".topbar > button")]
      .map((b) => b.textContent)
      .find((t) => t.includes("Record")),
    banner: document.querySelector(".banner")?.textContent ?? null,
  }));
}

// A mouse click on the middle of the `index`-th element of `selector` whose
// text includes `text`, as the user gives it.
async function clickOn(browser, selector, text, index = 0) {
  const box = await browser.execute(
    (sel, t, i) => {
      const e = [...document.querySelectorAll(sel)].filter((x) => x.textContent.includes(t))[i];
      if (!e) return null;
      // As the user scrolls the top bar to a button beyond the window's edge.
      e.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    },
    selector,
    text,
    index,
  );
  expect(box, `no ${selector} shows ${text}`);
  await clickAt(browser, box.x, box.y);
}

// The crossfader slider's box and value, and the mixer's crossfader as the
// program holds it.
async function crossfader(browser) {
  return browser.executeAsync((done) => {
    const slider = document.querySelector(".crossfader");
    const r = slider.getBoundingClientRect();
    const box = { left: r.left, right: r.right, y: Math.round(r.top + r.height / 2) };
    window.webkit.messageHandlers.vesko
      .postMessage(JSON.stringify({ cmd: "crossfader_position", args: {} }))
      .then(
        (reply) => done({ box, value: slider.value, mixer: JSON.parse(reply).ok }),
        (e) => done({ box, value: slider.value, mixer: String(e) }),
      );
  });
}

// Whether a web process has come as far as running the page's script (its
// script compiler's or heap's helper threads exist). WebKit ends the whole
// program when a page process it launched dies before its first message, so a
// kill waits for this.
function runsScript(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).some((t) => {
      try {
        return /^(JITWorker|HeapHelper)/.test(readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8"));
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

const webProcesses = (driver) =>
  processesUnder(driver.process.pid).filter((p) => p.name.startsWith("WebKitWebProces"));

// Pauses deck A from its panel: the page's controls reach the program again.
async function pauseDeckA(browser) {
  await clickOn(browser, ".deck-play", "", 0);
  const paused = await waitFor("deck A paused", async () => {
    const s = await shown(browser);
    return s.play[0].text === "▶" && s;
  });
  expect(paused.play[1].text === "⏸", "deck B stopped too");
  expect(paused.banner === null, `a banner: ${paused.banner}`);
}

await inWindow(
  "the page's process killed while both decks play and a set is recorded",
  [{ cmd: "import_collection", args: { payload: payload(tracks) } }],
  async (browser, { driver }) => {
    await check(
      "the page comes back by itself, showing the decks playing, the crossfader and the recording, and drives them",
      async () => {
        // Both decks loaded from the track table, played from their panels,
        // and the set recorded from the top bar.
        await waitFor("the two tracks listed", async () =>
          browser.execute(() =>
            [...document.querySelectorAll(".table-scroll tbody tr")].some((r) =>
              r.textContent.includes("Night Two"),
            ),
          ),
        );
        // Night One is the first row, Night Two the second.
        await clickOn(browser, '.load-deck[title="Load to Deck A"]', "", 0);
        await clickOn(browser, '.load-deck[title="Load to Deck B"]', "", 1);
        await clickOn(browser, ".mode-bar button", "Mix");
        await waitFor("both decks loaded", async () =>
          (await shown(browser)).play.every((p) => !p.disabled),
        );
        await clickOn(browser, ".deck-play", "", 0);
        await clickOn(browser, ".deck-play", "", 1);
        await waitFor("both decks playing", async () =>
          (await shown(browser)).play.every((p) => p.text === "⏸"),
        );
        // The crossfader pushed hard to deck A, past the slider's end.
        const centre = await crossfader(browser);
        const middle = Math.round((centre.box.left + centre.box.right) / 2);
        await browser.performActions(
          pointer([
            moveTo(middle, centre.box.y),
            { type: "pointerDown", button: 0 },
            moveTo(Math.round(centre.box.left) - 20, centre.box.y),
            { type: "pointerUp", button: 0 },
          ]),
        );
        const hardA = await waitFor("the crossfader at A's end", async () => {
          const f = await crossfader(browser);
          return f.value === "0" && f.mixer === 0 && f;
        });
        expect(hardA, "the crossfader never reached A's end");
        await clickOn(browser, ".topbar > button", "Record set");
        await waitFor("the recording started", async () =>
          (await shown(browser)).record.includes("Stop Recording"),
        );

        const before = driver.log().length;
        const web = webProcesses(driver);
        expect(web.length === 1, `web processes: ${JSON.stringify(web)}`);
        process.kill(web[0].pid, "SIGKILL");
        const line = await waitFor("the [page] line", () =>
          driver
            .log()
            .slice(before)
            .split("\n")
            .find((l) => l.startsWith("[page] ")),
        );
        expect(
          line === "[page] the page's process crashed; loading the page again",
          `the line: ${line}`,
        );

        // The driver ends its session with the page's process; the program,
        // its window and its automation go on, and a new session attaches to
        // them (nothing is started again).
        await waitFor("a new web process", () => {
          const now = webProcesses(driver);
          return now.length === 1 && now[0].pid !== web[0].pid;
        });
        const programs = processesUnder(driver.process.pid).filter(
          (p) => p.name === "vesko-studio",
        );
        expect(programs.length === 1, `programs: ${JSON.stringify(programs)}`);
        const inspector = readFileSync(`/proc/${programs[0].pid}/environ`, "utf8")
          .split("\0")
          .find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="))
          ?.slice("WEBKIT_INSPECTOR_SERVER=".length);
        expect(inspector, "the program was given no inspector address");
        // The ended session still counts until it is deleted.
        await within(10000, "session delete", browser.deleteSession()).catch(() => {});
        const second = await startDriver({ ...process.env }, inspector);
        let next;
        try {
          next = await attach(second.port, 60000);
          // A new page starts in Select; its polls show the decks as they are.
          await waitFor("the page loaded again", async () =>
            next.execute(() => document.querySelectorAll(".mode-bar button").length === 5),
          );
          await clickOn(next, ".mode-bar button", "Mix");
          const back = await waitFor("the decks shown playing again", async () => {
            const s = await shown(next);
            return (
              s.play.length === 2 &&
              s.play.every((p) => p.text === "⏸") &&
              s.tracks.length === 2 &&
              s
            );
          });
          // Each deck shows the track it plays, not an empty deck.
          expect(
            back.tracks.join(" | ") === "Night One | Night Two",
            `the decks show ${JSON.stringify(back.tracks)}`,
          );
          expect(
            normalised(back.record) === "⏹ Stop Recording",
            `the Record button shows ${back.record}`,
          );
          // The slider shows where the mixer holds the fader, not the middle.
          const faderBack = await waitFor("the crossfader shown at A's end", async () => {
            const f = await crossfader(next);
            return f.value === "0" && f;
          });
          expect(faderBack.mixer === 0, `the mixer's crossfader: ${faderBack.mixer}`);
          // The page as it came back, both decks playing, at both sizes.
          for (const [w, h] of [
            [1280, 800],
            [1024, 700],
          ]) {
            await resizeTo(next, w, h);
            const size = await shoot(next, `page-back-${w}x${h}`);
            expect(size.width === w && size.height === h, `${w} x ${h}: ${JSON.stringify(size)}`);
          }
          // A drag from the slider's thumb at A's end moves the mixer from there:
          // the touch itself leaves it at A, the drag takes it a little way.
          const start = await crossfader(next);
          const thumb = Math.round(start.box.left) + 4;
          await next.performActions(
            pointer([moveTo(thumb, start.box.y), { type: "pointerDown", button: 0 }]),
          );
          try {
            const touched = await crossfader(next);
            expect(
              Number(touched.value) <= 0.05 && touched.mixer <= 0.05,
              `the touch moved the crossfader: ${JSON.stringify(touched)}`,
            );
            const span = start.box.right - start.box.left;
            await next.performActions(pointer([moveTo(thumb + Math.round(span / 4), start.box.y)]));
          } finally {
            await next.performActions(pointer([{ type: "pointerUp", button: 0 }]));
          }
          const dragged = await waitFor("the dragged crossfader in the mixer", async () => {
            const f = await crossfader(next);
            return Number(f.value) > 0 && f.mixer === Number(f.value) && f;
          });
          expect(
            dragged.mixer > 0.05 && dragged.mixer < 0.5,
            `the drag left the crossfader at ${JSON.stringify(dragged)}`,
          );
          await pauseDeckA(next);
        } finally {
          if (next) await within(10000, "session delete", next.deleteSession()).catch(() => {});
          await stop(second.process);
        }
      },
    );
  },
  async (env, tmp) => {
    const mnt = join(tmp, "mnt");
    mkdirSync(join(mnt, "m"), { recursive: true });
    writeWav(join(mnt, "m", "night-one.wav"), { seconds: 240, rate: 44100, freq: 220 });
    writeWav(join(mnt, "m", "night-two.wav"), { seconds: 240, rate: 44100, freq: 330 });
    const pulse = await startPulse(join(tmp, "pulse"));
    env.PULSE_SERVER = pulse.env.PULSE_SERVER;
    env.ALSA_CONFIG_PATH = pulse.env.ALSA_CONFIG_PATH;
    return { binary: onDrives(tmp, mnt, program), stop: () => stop(pulse.process) };
  },
);

await inWindow("the page's process killed again and again", [], async (browser, { driver }) => {
  await check(
    "the page is loaded again at once three times a minute, and after the rest of the minute then",
    async () => {
      await waitFor("the page shown", async () =>
        browser.execute(() => document.querySelectorAll(".mode-bar button").length === 5),
      );
      const lines = () =>
        driver
          .log()
          .split("\n")
          .filter((l) => l.startsWith("[page] "));
      const again = "[page] the page's process crashed; loading the page again";
      // The program itself must outlive every kill.
      const running = () => {
        const alive = processesUnder(driver.process.pid).some((p) => p.name === "vesko-studio");
        if (!alive) throw new Error(`the program ended: ${driver.log().trim().slice(-3000)}`);
        return true;
      };
      const kills = [];
      const told = [];
      const back = [];
      let web = webProcesses(driver);
      for (let k = 1; k <= 4; k++) {
        expect(web.length === 1, `web processes before kill ${k}: ${JSON.stringify(web)}`);
        const killed = web[0].pid;
        kills.push(Date.now());
        process.kill(killed, "SIGKILL");
        await waitFor(`the [page] line of kill ${k}`, () => running() && lines().length === k);
        told.push(Date.now());
        web = await waitFor(`the page's process after kill ${k}`, () => {
          const now = running() && webProcesses(driver);
          return now.length === 1 && now[0].pid !== killed && runsScript(now[0].pid) && now;
        });
        back.push(Date.now());
      }
      const got = lines();
      for (const [i, l] of got.slice(0, 3).entries()) {
        expect(l === again, `line ${i + 1}: ${l}`);
      }
      // The program's reloads all followed the test's first kill, so four
      // kills within a minute of this clock are four within its minute too.
      if (kills[3] - kills[0] < 60000) {
        const held =
          /^\[page\] the page's process crashed, after 3 reloads within a minute; loading the page again in (\d+) s$/.exec(
            got[3],
          );
        expect(held && Number(held[1]) >= 1 && Number(held[1]) <= 60, `line 4: ${got[3]}`);
        // Held for about those seconds: the timer keeps to whole seconds.
        const waited = back[3] - told[3];
        expect(waited >= (Number(held[1]) - 2) * 1000, `loaded again after ${waited} ms`);
      } else {
        expect(got[3] === again, `line 4, more than a minute after the first: ${got[3]}`);
      }
      expect(got.length === 4, `[page] lines: ${JSON.stringify(got)}`);
    },
  );
});

report("page process window");
