// Calls the test program's commands through the bridge and reports what came back.
const handler = window.webkit.messageHandlers.vesko;
const raw = (text) => handler.postMessage(text);

// The page's way of calling: resolves with the value, rejects with the error text.
function callCommand(name, args = {}) {
  return raw(JSON.stringify({ cmd: name, args })).then((reply) => {
    const envelope = JSON.parse(reply);
    if ("err" in envelope) throw envelope.err;
    return envelope.ok;
  });
}
const rejection = (p) =>
  p.then(
    (v) => ({ resolved: v }),
    (e) => e,
  );
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The command door: the same message text as a POST body on the page's own scheme.
const door = (text, { url = "/command", ...init } = {}) =>
  fetch(url, { method: "POST", body: text, ...init }).then(
    async (r) => `${r.status} ${await r.text()}`,
    (e) => `failed ${e}`,
  );
const TOUCH = '{"cmd":"touch","args":{}}';

// What a page of another origin gets from the door: a data: frame (which the
// navigation lock never lets load) and a sandboxed page of the program's own
// scheme (whose origin is opaque) each report their outcome, if they run.
function foreignFrame(kind) {
  const frame = document.createElement("iframe");
  if (kind === "data") {
    const script = `<script>fetch("vesko://localhost/command",{method:"POST",body:'${TOUCH}'}).then(r=>parent.postMessage("data "+r.status,"*"),e=>parent.postMessage("data failed","*"))<\/script>`;
    frame.src = `data:text/html,${encodeURIComponent(script)}`;
  } else {
    frame.sandbox = "allow-scripts";
    frame.src = "/foreign.html";
  }
  document.body.append(frame);
  return frame;
}

const fromWorker = (worker, message) =>
  new Promise((resolve) => {
    worker.onmessage = (e) => resolve(String(e.data));
    worker.onerror = (e) => {
      e.preventDefault();
      resolve("refused to start");
    };
    worker.postMessage(message);
  });

async function main() {
  const out = {};
  out.kinds = await raw(
    '{"cmd":"kinds","args":{"a":12,"b":12.0,"c":1e2,"d":-7,"e":"12"}}',
  );
  out.big = await raw('{"cmd":"big","args":{}}');
  out.value = await callCommand("big");
  out.fail = await rejection(callCommand("fail"));
  out.missing = await rejection(callCommand("Load_Track", { deck: 1 }));
  out.denied = await rejection(callCommand("plugin:process|exit", { code: 0 }));
  out.opener = await rejection(
    callCommand("plugin:opener|open_url", { url: "file:///etc/passwd" }),
  );
  out.garbage = await raw("not json");

  // File dialogs answer when the user is done (the test program answers them).
  out.save = await callCommand("plugin:dialog|save", {
    filters: [{ name: "rekordbox XML", extensions: ["xml"] }],
    defaultPath: "/tmp/vesko-studio-export.xml",
  });
  const dir = await callCommand("saveDir");
  const xml = [{ name: "rekordbox XML", extensions: ["xml"] }];
  out.saveTyped = await callCommand("plugin:dialog|save", {
    filters: xml,
    defaultPath: `${dir}/set`,
    title: "Export rekordbox XML",
  });
  out.saveFresh = await callCommand("plugin:dialog|save", {
    filters: xml,
    defaultPath: `${dir}/fresh`,
  });
  out.saveOwn = await callCommand("plugin:dialog|save", {
    filters: xml,
    defaultPath: `${dir}/notes.XML`,
  });
  out.open = await callCommand("plugin:dialog|open", {
    directory: true,
    title: "Choose the first backup location (e.g. a USB drive)",
  });
  out.badDialog = await rejection(
    callCommand("plugin:dialog|open", { directory: "yes" }),
  );

  // The slow call is made first; the quick one must not wait for it.
  const order = [];
  const slow = callCommand("slow").then((v) => (order.push("slow"), v));
  const quick = callCommand("kinds", { x: 1 }).then(
    (v) => (order.push("quick"), v),
  );
  out.slow = await slow;
  await quick;
  out.order = order;

  // The command door answers the same bytes as the message handler, to the page
  // and to its workers; an asynchronous command answers there from its worker.
  out.doorBig = await door('{"cmd":"big","args":{}}');
  out.doorKinds = await door(
    '{"cmd":"kinds","args":{"a":12,"b":12.0,"c":1e2,"d":-7,"e":"12"}}',
  );
  out.doorDenied = await door(
    '{"cmd":"plugin:process|exit","args":{"code":0}}',
  );
  out.doorGarbage = await door("not json");
  out.doorSlow = await door('{"cmd":"slow","args":{}}');
  out.doorWorker = await fromWorker(
    new Worker("/door-worker.js"),
    '{"cmd":"big","args":{}}',
  );
  const blobWorker = `onmessage=(e)=>fetch("vesko://localhost/command",{method:"POST",body:e.data}).then(async r=>postMessage(r.status+" "+await r.text()),e=>postMessage("failed "+e))`;
  out.doorBlobWorker = await fromWorker(
    new Worker(
      URL.createObjectURL(new Blob([blobWorker], { type: "text/javascript" })),
    ),
    '{"cmd":"big","args":{}}',
  );
  out.doorGet = await fetch("/command").then((r) => r.status);

  // A message in parts: every part but the last to the part path, the last to
  // the door, one upload name for all; the answer is the whole message's, and
  // two uploads sent at once keep their parts apart.
  const echo = (text) => JSON.stringify({ cmd: "echo", args: { text } });
  const long = 'a "quoted" \\ line\n\u{1f600}\u00e9'.repeat(60000);
  out.echo = await raw(echo(long));
  out.echoOther = await raw(echo(long.slice(1)));
  const inParts = (text, size, name) => {
    const parts = [];
    for (let at = 0; at < text.length; ) {
      let end = Math.min(at + size, text.length);
      const c = text.charCodeAt(end - 1);
      if (end < text.length && c >= 0xd800 && c <= 0xdbff) end--;
      parts.push(text.slice(at, end));
      at = end;
    }
    return parts.reduce(
      (sent, part, i) =>
        sent.then(() =>
          door(part, {
            url: i === parts.length - 1 ? `/command?upload=${name}` : `/command/part?upload=${name}`,
          }),
        ),
      Promise.resolve(),
    );
  };
  [out.doorParts, out.doorPartsOther] = await Promise.all([
    inParts(echo(long), 1 << 18, "first-1"),
    inParts(echo(long.slice(1)), 100000, "second_2"),
  ]);
  // The same answer taken in parts: the first says how many there are, each
  // later one (asked for by its number, here last to first) is a piece of at
  // most 256 KiB cut before a character, so each is text of its own.
  const first = await fetch("/command?answer=a1", { method: "POST", body: echo(long) });
  const count = Number(first.headers.get("x-vesko-parts"));
  const pieces = [await first.text()];
  for (let k = count - 1; k >= 1; k--) {
    pieces[k] = (await door("", { url: `/command/answer?answer=a1&part=${k}` })).slice(4);
  }
  out.answerParts = `${first.status} ${pieces.join("")}`;
  out.answerPartsCount = String(count);
  out.answerGone = await door("", { url: "/command/answer?answer=a1&part=1" });
  out.answerNoName = await door("", { url: "/command/answer?part=1" });
  const small = await fetch("/command?answer=a2", { method: "POST", body: '{"cmd":"big","args":{}}' });
  out.answerSmall = `${small.headers.get("x-vesko-parts")} ${await small.text()}`;
  out.answerPastEnd = await door("", { url: "/command/answer?answer=a2&part=1" });
  // Asked packed, a large answer's parts come gzipped, each unpacking to its
  // piece of the same bytes; a small one comes as it is.
  {
    const twice = echo(long + long);
    out.echoTwice = await raw(twice);
    const unpack = async (r) =>
      r.headers.get("x-vesko-packed") === "gzip"
        ? new Response(r.body.pipeThrough(new DecompressionStream("gzip"))).text()
        : `not packed: ${await r.text()}`;
    const post = (url, body) => fetch(url, { method: "POST", body });
    const head = await post("/command?answer=a4&pack=gzip", twice);
    const count = Number(head.headers.get("x-vesko-parts"));
    const pieces = [await unpack(head)];
    for (let k = 1; k < count; k++) {
      pieces.push(await unpack(await post(`/command/answer?answer=a4&part=${k}&pack=gzip`, "")));
    }
    out.packedParts = `${count} ${pieces.join("")}`;
    const small = await post("/command?answer=a5&pack=gzip", '{"cmd":"big","args":{}}');
    out.packedSmall = `${small.headers.get("x-vesko-packed")} ${await small.text()}`;
  }
  // A part of a message may come packed, saying so; one that says so and is
  // not gzip is refused, and its message starts afresh.
  {
    const gzip = (text) =>
      new Response(new Blob([text]).stream().pipeThrough(new CompressionStream("gzip"))).arrayBuffer();
    const packing = { "x-vesko-packed": "gzip" };
    const whole = echo(long);
    const cut = whole.indexOf("line", 500000);
    await door(await gzip(whole.slice(0, cut)), {
      url: "/command/part?upload=packed",
      headers: packing,
    });
    out.packedUpload = await door(await gzip(whole.slice(cut)), {
      url: "/command?upload=packed",
      headers: packing,
    });
    out.notGzipPart = await door("plain", { url: "/command/part?upload=bad-pack", headers: packing });
    out.afterNotGzip = await door('{"cmd":"big","args":{}}', { url: "/command?upload=bad-pack" });
    out.notGzipLast = await door("plain", { headers: packing });
  }
  // A part sent `first` goes before the parts sent ahead of it.
  {
    const whole = echo("in order");
    const [a, b, c, d] = [0, 5, 12, 20].map((at, i, cuts) => whole.slice(at, cuts[i + 1]));
    await door(b, { url: "/command/part?upload=heads" });
    await door(c, { url: "/command/part?upload=heads" });
    await door(a, { url: "/command/part?upload=heads&first=1" });
    out.headFirst = await door(d, { url: "/command?upload=heads" });
    out.headWhole = await raw(whole);
  }
  // A message or an answer given up half-way is dropped: the upload's name
  // starts afresh, the answer's later parts are gone.
  await door('{"cmd":', { url: "/command/part?upload=given-up" });
  out.abandonUpload = await door("", { url: "/command/part?upload=given-up&abandon=1" });
  out.afterAbandonUpload = await door('{"cmd":"big","args":{}}', {
    url: "/command?upload=given-up",
  });
  await fetch("/command?answer=a3", { method: "POST", body: echo(long) }).then((r) => r.text());
  out.abandonAnswer = await door("", { url: "/command/answer?answer=a3&abandon=1" });
  out.afterAbandonAnswer = await door("", { url: "/command/answer?answer=a3&part=1" });
  out.partNoName = await door("x", { url: "/command/part" });
  out.partBadName = await door("x", { url: "/command/part?upload=../x" });
  out.partGet = await fetch("/command/part?upload=g").then((r) => r.status);

  // Other origins are refused and run nothing: a data: frame (its navigation is
  // blocked), a sandboxed frame and a data: worker (whose origin is opaque).
  const reports = [];
  const reported = new Promise((resolve) => {
    window.addEventListener("message", (e) => {
      reports.push(String(e.data));
      if (reports.some((r) => r.startsWith("sandboxed "))) resolve();
    });
  });
  const dataFrame = foreignFrame("data");
  foreignFrame("sandboxed");
  await reported;
  out.sandboxed = reports.find((r) => r.startsWith("sandboxed "));
  out.dataFrameStayed = dataFrame.contentWindow.location.href;
  const dataWorker = new Worker(
    `data:text/javascript,${encodeURIComponent(`onmessage=()=>fetch("vesko://localhost/command",{method:"POST",body:'${TOUCH}'}).then(r=>postMessage("status "+r.status),e=>postMessage("failed"))`)}`,
  );
  out.dataWorker = await fromWorker(dataWorker, "go");
  out.dataFrameReports = reports.filter((r) => r.startsWith("data ")).join(",");

  // The navigation lock keeps the page where it is.
  location.href = "file:///etc/passwd";
  await sleep(200);
  location.href = "data:text/html,<p>elsewhere</p>";
  await sleep(300);
  out.still_here = document.getElementById("state") !== null;

  document.getElementById("state").textContent = "done";
  await callCommand("report", out);
}

main().catch((e) => callCommand("report", { error: String(e) }));
