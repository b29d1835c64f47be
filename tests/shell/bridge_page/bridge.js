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

async function main() {
  const out = {};
  out.kinds = await raw('{"cmd":"kinds","args":{"a":12,"b":12.0,"c":1e2,"d":-7,"e":"12"}}');
  out.big = await raw('{"cmd":"big","args":{}}');
  out.value = await callCommand("big");
  out.fail = await rejection(callCommand("fail"));
  out.missing = await rejection(callCommand("Load_Track", { deck: 1 }));
  out.denied = await rejection(callCommand("plugin:process|exit", { code: 0 }));
  out.opener = await rejection(callCommand("plugin:opener|open_url", { url: "file:///etc/passwd" }));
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
  out.badDialog = await rejection(callCommand("plugin:dialog|open", { directory: "yes" }));

  // The slow call is made first; the quick one must not wait for it.
  const order = [];
  const slow = callCommand("slow").then((v) => (order.push("slow"), v));
  const quick = callCommand("kinds", { x: 1 }).then((v) => (order.push("quick"), v));
  out.slow = await slow;
  await quick;
  out.order = order;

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
