// The end-to-end rig: the built page (dist/) in headless Debian Chromium, talking
// through the same `window.webkit.messageHandlers.vesko` object the window
// provides, and the same command door on the page's own origin (POST /command,
// which the page's worker uses too), to a real build/vesko-harness on a
// temporary library. Shell plugins
// (dialogs, restart, updater) are answered from queues the test fills; any call
// can be held back to let a test order answers; every call is logged.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { gunzipSync, gzipSync } from "node:zlib";
import { chromium } from "playwright-core";

const repo = fileURLToPath(new URL("../../../", import.meta.url));
const dist = join(repo, "dist") + "/";
export const artifactsDir = join(repo, "build", "e2e-artifacts");
const harnessBinary = process.env.VESKO_HARNESS ?? join(repo, "build", "vesko-harness");

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

// The size of an answer's parts, cut before a character; asked for packed, the
// parts are larger and those not small are gzipped.
const ANSWER_PART = 256 * 1024;
const PACKED_ANSWER_PART = 2 * 1024 * 1024;
const PACK_FROM = 16 * 1024;
const packed = (piece, pack) =>
  pack && piece.length >= PACK_FROM
    ? [gzipSync(piece, { level: 1 }), { "x-vesko-packed": "gzip" }]
    : [piece, {}];
function utf8Cut(bytes, at) {
  let cut = Math.min(at, bytes.length);
  while (cut > 0 && cut < bytes.length && (bytes[cut] & 0xc0) === 0x80) cut--;
  return cut;
}

let server;
let origin;
let browser;
const sessions = new Map(); // id -> PageSession
let nextSession = 1;

// One static server and one browser for the whole run.
export async function startRig() {
  server = createServer(async (req, res) => {
    // The bridge: the page's messages arrive as POST bodies (fast for the
    // megabytes an import or export carries), the envelope text goes back.
    const bridge = /^\/__bridge\/(\d+)$/.exec(req.url);
    if (bridge && req.method === "POST") {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const session = sessions.get(Number(bridge[1]));
      if (!session) {
        res.writeHead(404).end();
        return;
      }
      const reply = await session.deliver(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(200, { "content-type": "application/json; charset=utf-8" }).end(reply);
      return;
    }
    // The command door: the page's session is its cookie, since a worker's
    // requests carry no page of their own. As in the window, only the page's own
    // origin may use it.
    // A large message comes in parts: each but the last to /command/part, the
    // last to /command, all naming one upload. An answer asked for under a name
    // comes in parts: the first says how many, each other is a POST to
    // /command/answer with its number. Either path with "abandon" drops what
    // is kept under its name; a part with "first" goes before the upload's others.
    const url = new URL(req.url, "http://x");
    if (["/command", "/command/part", "/command/answer"].includes(url.pathname)) {
      const session = sessions.get(
        Number(/vesko-session=(\d+)/.exec(req.headers.cookie ?? "")?.[1]),
      );
      if (req.headers.origin !== origin || !session) {
        res.writeHead(403).end("commands are answered for the page's own origin only");
        return;
      }
      if (req.method !== "POST") {
        res.writeHead(405).end("commands are posted");
        return;
      }
      const upload = url.searchParams.get("upload") ?? "";
      const answer = url.searchParams.get("answer") ?? "";
      const part = url.pathname === "/command/part";
      const next = url.pathname === "/command/answer";
      if (
        ![upload, answer].every((n) => /^[\w-]{0,64}$/.test(n)) ||
        (part && !upload) ||
        (next && !answer)
      ) {
        res.writeHead(400).end("a part names its upload or answer in letters, digits, '-' or '_'");
        return;
      }
      const json = { "content-type": "application/json; charset=utf-8" };
      const pack = url.searchParams.get("pack") === "gzip";
      if ((part || next) && url.searchParams.has("abandon")) {
        if (part) session.uploads.delete(upload);
        else session.answers.delete(answer);
        session.abandoned++;
        res.writeHead(200).end();
        return;
      }
      if (next) {
        await session.answerParts;
        const held = session.answers.get(answer);
        const index = Number(url.searchParams.get("part"));
        if (!held || !Number.isInteger(index) || index < 1 || index >= held.parts.length) {
          res.writeHead(404).end("no such part of an answer is kept");
          return;
        }
        if (++held.given === held.parts.length) session.answers.delete(answer);
        const [body, how] = packed(held.parts[index], pack && held.pack);
        res.writeHead(200, { ...json, ...how }).end(body);
        return;
      }
      const chunks = session.uploads.get(upload) ?? [];
      session.uploads.delete(upload);
      // A part sent "first" goes before those sent ahead of it.
      let mine = [];
      for await (const c of req) mine.push(c);
      // A packed part is unpacked first, as the window's door does.
      if (req.headers["x-vesko-packed"] === "gzip") {
        try {
          mine = [gunzipSync(Buffer.concat(mine))];
        } catch {
          const why = "could not read the command message: it is not gzip";
          if (part) res.writeHead(500).end(why);
          else res.writeHead(200, json).end(JSON.stringify({ err: why }));
          return;
        }
      }
      if (part && url.searchParams.has("first")) chunks.unshift(...mine);
      else chunks.push(...mine);
      if (part) {
        session.uploads.set(upload, chunks);
        session.parts++;
        res.writeHead(200).end();
        return;
      }
      const reply = await session.deliver(Buffer.concat(chunks).toString("utf8"), "command");
      const bytes = Buffer.from(reply, "utf8");
      if (!answer) {
        const [body, how] = packed(bytes, pack);
        res.writeHead(200, { ...json, ...how }).end(body);
        return;
      }
      const parts = [];
      const length = pack ? PACKED_ANSWER_PART : ANSWER_PART;
      for (let at = 0; at < bytes.length || !parts.length;) {
        const piece = bytes.subarray(at, at + utf8Cut(bytes.subarray(at), length));
        parts.push(piece);
        at += piece.length;
      }
      if (parts.length > 1) session.answers.set(answer, { parts, given: 1, pack });
      const [body, how] = packed(parts[0], pack);
      res.writeHead(200, { ...json, ...how, "x-vesko-parts": String(parts.length) }).end(body);
      return;
    }
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  mkdirSync(artifactsDir, { recursive: true });
}

export async function stopRig() {
  await browser?.close();
  server?.close();
}

// A real native side on a library of its own. `drives` maps letters to
// directories (the fixed volume table); `audio` starts the null audio device,
// and without it the harness opens the system's output as the program does.
// `env` adds variables to the harness's environment.
export class Harness {
  constructor({ drives = {}, audio = true, env = {} } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), "vesko-e2e-"));
    this.dataDir = join(this.dir, "data");
    this.filesDir = join(this.dir, "files");
    mkdirSync(this.dataDir);
    mkdirSync(this.filesDir);
    const table = Object.entries({ M: this.filesDir, ...drives }).map(([letter, root]) => ({
      letter,
      label: null,
      root,
    }));
    const volumes = join(this.dir, "volumes.json");
    writeFileSync(volumes, JSON.stringify(table));
    const args = ["--data-dir", this.dataDir, "--volumes", volumes];
    if (audio) args.push("--null-audio");
    this.proc = spawn(harnessBinary, args, {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.nextId = 1;
    this.waiting = new Map();
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      // {"id":N,...}: the envelope is the rest of the object, kept as text so
      // integer literals reach the page as the native side wrote them.
      const m = /^\{"id":(\d+),/.exec(line);
      if (!m) return;
      const resolve = this.waiting.get(Number(m[1]));
      this.waiting.delete(Number(m[1]));
      resolve?.("{" + line.slice(m[0].length));
    });
  }

  // The envelope text: {"ok": …} or {"err": "…"}.
  send(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.proc.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // The value, or a thrown Error with the native text.
  async call(cmd, args = {}) {
    const envelope = JSON.parse(await this.send(cmd, args));
    if ("err" in envelope) throw new Error(`${cmd}: ${envelope.err}`);
    return envelope.ok;
  }

  // Throws with the cause when the harness has ended.
  mustRun() {
    const { exitCode, signalCode } = this.proc;
    if (exitCode !== null || signalCode !== null)
      throw new Error(
        `the harness ended (${signalCode ?? exitCode}): ${this.stderr.trim().slice(-2000)}`,
      );
  }

  path(rel) {
    return join(this.filesDir, rel);
  }

  async close() {
    this.proc.stdin.end();
    await new Promise((resolve) => {
      if (this.proc.exitCode !== null) resolve();
      else this.proc.on("exit", resolve);
    });
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The page on a harness. Options: `clock` installs Playwright's clock before the
// page loads, so the page's timers run only when the test advances them.
// `beforeLoad(session)` may queue answers, holds and overrides first.
export async function openPage(
  harness,
  { clock = false, viewport = { width: 1280, height: 800 }, scale = 1, beforeLoad } = {},
) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: scale });
  // Waits end at the state they wait for, or at a cause (an error, the harness
  // gone): never at a clock, which a loaded machine can outrun.
  context.setDefaultTimeout(0);
  const page = await context.newPage();
  const session = new PageSession(page, harness);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  // Each bridge request remembers the document that sent it: one the test itself
  // navigated away from had its calls cut short by the test, not by the page.
  let documentNo = 0;
  const documentOf = new WeakMap();
  page.on("framenavigated", (f) => {
    if (f === page.mainFrame()) documentNo++;
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(origin)) errors.push(`request beyond the page: ${r.url()}`);
    if (r.url().includes("/__bridge/") || new URL(r.url()).pathname.startsWith("/command"))
      documentOf.set(r, documentNo);
  });
  page.on("requestfailed", (r) => {
    const door = new URL(r.url()).pathname.startsWith("/command");
    if (!r.url().includes("/__bridge/") && !door) return;
    const text = r.failure()?.errorText;
    if (text === "net::ERR_ABORTED" && session.leftDocuments.has(documentOf.get(r)))
      session.ownAborts.push(r.url());
    else errors.push(`bridge request failed: ${text}`);
  });
  session.documentNo = () => documentNo;
  session.errors = errors;
  const id = nextSession++;
  sessions.set(id, session);
  session.id = id;
  await context.addCookies([{ name: "vesko-session", value: String(id), url: origin }]);
  // The same object the window provides; its messages go to this session.
  // The page keeps the calls whose answers its callers don't have yet (see
  // settled()); a message starts with its command's name.
  await page.addInitScript((id) => {
    window.__bridgeOpen = [];
    const post = (m) => {
      const call = { cmd: /^\{"cmd":"([^"]*)"/.exec(m)?.[1] };
      window.__bridgeOpen.push(call);
      return fetch(`/__bridge/${id}`, { method: "POST", body: m })
        .then((r) => r.text())
        .finally(() => window.__bridgeOpen.splice(window.__bridgeOpen.indexOf(call), 1));
    };
    window.webkit = { messageHandlers: { vesko: { postMessage: post } } };
  }, id);
  if (clock) {
    // Paused: the page's timers fire only when the test runs the clock.
    const start = new Date("2026-12-16T12:00:00Z").getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await beforeLoad?.(session);
  await page.goto(`${origin}/index.html`, { waitUntil: "load" });
  await page.waitForSelector(".app");
  return session;
}

// The page once the plans it lists at start have arrived: Mix, Publish and Live
// open the first listed plan only if the page has it when the mode is chosen.
export async function openWhenListed(harness, options) {
  const s = await openPage(harness, options);
  await s.waitForCalls((c) => c.some((x) => x.cmd === "list_set_plans"));
  await s.settled();
  return s;
}

export class PageSession {
  constructor(page, harness) {
    this.page = page;
    this.harness = harness;
    this.calls = []; // {cmd, args, door, at, answered, replied, reply}
    this.plugins = new Map(); // "plugin:dialog|open" -> [answers]
    this.holds = new Map(); // cmd -> gate
    this.overrides = new Map(); // cmd -> args => envelope
    this.leftDocuments = new Set(); // documents the test navigated away from
    this.ownAborts = []; // bridge requests those navigations cut short
    this.uploads = new Map(); // the parts of messages still coming, by upload
    this.answers = new Map(); // what is left of answers taken in parts, by name
    this.parts = 0; // parts received before their message's last
    this.abandoned = 0; // messages and answers given up half-way
    this.answerParts = null; // while set, later parts of answers wait for it
  }

  // Resolves once every bridge call the page has started has been answered to
  // its caller in the page, and the page has run the work that the answers
  // queued (a render): a state, not a clock, and it holds with the page's clock
  // paused too. Calls the test holds back are left out: they land when the test
  // says so.
  async settled() {
    await this.page.waitForFunction(
      (held) => window.__bridgeOpen.every((c) => held.includes(c.cmd)),
      [...this.holds.keys()],
    );
    // A task queued now runs after those the answers queued before it.
    await this.page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new window.MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        }),
    );
  }

  // Resolves once `rounds` rounds of the deck poll sent from now on have reached
  // the page and been drawn (the page's clock must be running).
  async polled(rounds = 2) {
    const from = this.calls.length;
    await this.waitForCalls(
      (c) => c.slice(from).filter((x) => x.cmd === "deck_status" && x.replied).length >= 2 * rounds,
    );
    await this.settled();
  }

  // Reloads the page. The calls the old page still had on their way are aborted
  // by the browser; those are the test's doing and are no page error.
  async reload() {
    this.leftDocuments.add(this.documentNo());
    await this.page.reload();
    await this.page.waitForSelector(".app");
  }

  // Answer a native command from the test instead (for what the harness can't
  // produce here, such as MIDI ports).
  override(cmd, answer) {
    this.overrides.set(cmd, answer);
  }

  // Queue an answer for a shell plugin: {ok: value} or {err: text}, or a
  // function of the call's arguments returning one.
  answerPlugin(cmd, answer) {
    if (!this.plugins.has(cmd)) this.plugins.set(cmd, []);
    this.plugins.get(cmd).push(answer);
  }

  // Hold back every later part of an answer taken in parts until the returned
  // release() is called.
  holdAnswerParts() {
    let release;
    this.answerParts = new Promise((r) => (release = r));
    return () => {
      this.answerParts = null;
      release();
    };
  }

  // Hold back the answers of `cmd` until the returned release() is called.
  hold(cmd) {
    let release;
    const gate = new Promise((r) => (release = r));
    this.holds.set(cmd, gate);
    return () => {
      this.holds.delete(cmd);
      release();
    };
  }

  // `door` is the way the message came: "handler" or "command".
  async deliver(message, door = "handler") {
    const { cmd, args } = JSON.parse(message);
    const entry = { cmd, args, door, at: Date.now(), replied: false };
    this.calls.push(entry);
    let reply;
    if (this.overrides.has(cmd)) {
      reply = JSON.stringify(await this.overrides.get(cmd)(args));
    } else if (cmd.startsWith("plugin:")) {
      const queue = this.plugins.get(cmd);
      let answer = queue?.shift();
      if (typeof answer === "function") answer = await answer(args);
      reply = JSON.stringify(answer ?? { err: `no answer queued for ${cmd}` });
    } else {
      reply = await this.harness.send(cmd, args);
    }
    // Answered by the native side (or the test); a held call waits here for the test.
    entry.answered = true;
    const gate = this.holds.get(cmd);
    if (gate) await gate;
    entry.doneAt = Date.now();
    // Parsed only when a test looks at it: some replies are tens of megabytes.
    Object.defineProperty(entry, "reply", { get: () => JSON.parse(reply), configurable: true });
    entry.replied = true;
    return reply;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // Waits until `predicate` holds for the call log; fails only when it can no
  // longer come: the harness has ended.
  async waitForCalls(predicate) {
    while (!predicate(this.calls)) {
      this.harness.mustRun();
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  async screenshot(name) {
    await this.page.screenshot({ path: join(artifactsDir, `${name}.png`) });
  }

  async close() {
    await this.page.context().close();
    sessions.delete(this.id);
  }
}
