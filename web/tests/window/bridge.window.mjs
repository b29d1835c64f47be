// The bridge's two doors in the real window: the script message handler and
// the command door (POST /command on the page's own scheme, whole or in parts)
// answer the same bytes for the same message, whatever it is; and a page of
// another origin is refused at the door and runs nothing.
import { payload, track } from "../e2e/fixtures.mjs";
import { check, expect, inWindow, report } from "./suite.mjs";

const tracks = [
  track(1, { title: "Door One", bpm: 124.5, durationMs: 181000 }),
  track(2, { title: "Door Two", bpm: 128, durationMs: 200000 }),
];

// Message texts, and what the answer must look like besides being the same
// through both doors.
const TABLE = [
  {
    what: "a success with integers and floats",
    message: '{"cmd":"search_tracks","args":{"query":"Door"}}',
    expected: (a) => /"id":1,/.test(a) && /"bpm":124\.5,/.test(a) && /"bpm":128\.0,/.test(a),
  },
  {
    what: "a success of a synchronous command",
    message: '{"cmd":"deck_status","args":{"deck":1}}',
    expected: (a) => a.startsWith('{"ok":{"loaded":false,') && a.includes('"rate":1.0'),
  },
  {
    what: "an argument error",
    message: '{"cmd":"deck_status","args":{"deck":"left"}}',
    expected: (a) => a.startsWith('{"err":"invalid args `deck` for command `deck_status`: '),
  },
  {
    what: "an unknown command",
    message: '{"cmd":"no_such_command","args":{}}',
    expected: (a) => a === '{"err":"Command no_such_command not found"}',
  },
  {
    what: "a refused plugin command",
    message: '{"cmd":"plugin:fs|read_file","args":{"path":"/etc/passwd"}}',
    expected: (a) => a === '{"err":"plugin:fs|read_file not allowed by the permission table"}',
  },
  {
    what: "a body that is not JSON",
    message: "{cmd: deck_status}",
    expected: (a) => a.startsWith('{"err":"invalid command message: '),
  },
  {
    what: "an empty body",
    message: "",
    expected: (a) => a.startsWith('{"err":"invalid command message: '),
  },
];

await inWindow(
  "the two doors in the window",
  [{ cmd: "import_collection", args: { payload: payload(tracks) } }],
  async (browser) => {
    await (await browser.$(".statusbar b")).waitForExist({ timeout: 30000 });

    await check(
      "both doors answer the same bytes for the same message, whole or in parts",
      async () => {
        const answers = await browser.executeAsync(
          (messages, done) => {
            const handler = window.webkit.messageHandlers.vesko;
            const post = (url, body) => fetch(url, { method: "POST", body });
            // The message in parts of 7 characters, as a large one goes.
            const inParts = async (m, name) => {
              const parts = m.match(/[^]{1,7}/gu) ?? [""];
              for (const part of parts.slice(0, -1))
                await post(`/command/part?upload=${name}`, part);
              // Its answer is taken in parts too: the first says how many.
              const r = await post(`/command?upload=${name}&answer=${name}`, parts.at(-1));
              const answer = [await r.text()];
              const count = Number(r.headers.get("x-vesko-parts"));
              for (let k = 1; k < count; k++) {
                answer.push(
                  await (await post(`/command/answer?answer=${name}&part=${k}`, "")).text(),
                );
              }
              return { status: r.status, text: () => answer.join("") };
            };
            Promise.all(
              messages.map(async (m, i) => {
                const viaHandler = String(await handler.postMessage(m));
                const r = await post("/command", m);
                const p = await inParts(m, `row-${i}`);
                return {
                  viaHandler,
                  viaDoor: await r.text(),
                  status: r.status,
                  viaParts: await p.text(),
                  partsStatus: p.status,
                };
              }),
            ).then(done, (e) => done({ error: String(e) }));
          },
          TABLE.map((row) => row.message),
        );
        expect(!answers.error, `the page failed: ${answers.error}`);
        const wrong = TABLE.map((row, i) => ({ ...row, ...answers[i] })).filter(
          (a) =>
            a.status !== 200 ||
            a.partsStatus !== 200 ||
            a.viaHandler !== a.viaDoor ||
            a.viaParts !== a.viaDoor ||
            !a.expected(a.viaDoor),
        );
        expect(
          wrong.length === 0,
          wrong
            .map(
              (a) =>
                `${a.what}: ${a.status} ${JSON.stringify(a.viaDoor)} / ${JSON.stringify(a.viaHandler)} / ` +
                `in parts ${a.partsStatus} ${JSON.stringify(a.viaParts)}`,
            )
            .join("; "),
        );
      },
    );

    await check("a page of another origin is refused and runs nothing", async () => {
      const create = JSON.stringify({ cmd: "create_set_plan", args: { name: "from elsewhere" } });
      const outcome = await browser.executeAsync((message, done) => {
        // A data: worker's origin is opaque; a data: frame never loads at all.
        const script = `onmessage=()=>fetch("vesko://localhost/command",{method:"POST",body:${JSON.stringify(message)}}).then(async r=>postMessage(r.status+" "+await r.text()),e=>postMessage("failed "+e))`;
        const frame = document.createElement("iframe");
        frame.src = `data:text/html,${encodeURIComponent(`<script>${script};onmessage()</script>`)}`;
        document.body.append(frame);
        const worker = new window.Worker(`data:text/javascript,${encodeURIComponent(script)}`);
        worker.onmessage = (e) =>
          done({ worker: String(e.data), frame: frame.contentWindow.location.href });
        worker.onerror = (e) => {
          e.preventDefault();
          done({ worker: "not started", frame: frame.contentWindow.location.href });
        };
        worker.postMessage(null);
      }, create);
      expect(!outcome.worker.startsWith("200"), `the data: worker was answered: ${outcome.worker}`);
      expect(outcome.frame === "about:blank", `the data: frame loaded ${outcome.frame}`);
      // Asked after the refusal, through the page's own door: no plan was made.
      const plans = await browser.executeAsync((done) => {
        fetch("/command", { method: "POST", body: '{"cmd":"list_set_plans","args":{}}' })
          .then((r) => r.text())
          .then(done, (e) => done(String(e)));
      });
      expect(plans === '{"ok":[]}', `the set plans: ${plans}`);
    });
  },
);

report("bridge window");
