// Runs the update as the page does and reports what it saw, events included.
const handler = window.webkit.messageHandlers.vesko;
function callCommand(name, args = {}) {
  return handler.postMessage(JSON.stringify({ cmd: name, args })).then((reply) => {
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

const events = [];
window.__veskoUpdaterEvent = (e) => events.push(e);

async function main() {
  const out = {};
  // A program the package manager installed: the page checks as it does every hour.
  if ((await callCommand("mode")) === "managed") {
    out.offers = [];
    for (let hour = 0; hour < 2; hour++) out.offers.push(await callCommand("plugin:updater|check"));
    return callCommand("report", out);
  }
  out.offer = await callCommand("plugin:updater|check");
  out.badRid = await rejection(callCommand("plugin:updater|install", { rid: "one" }));
  out.notDownloaded = await rejection(
    callCommand("plugin:updater|install", { rid: out.offer.rid }),
  );
  // The first download never ends and is stopped by its deadline; the same offer
  // can then be tried again.
  out.timedOut = await rejection(
    callCommand("plugin:updater|download_and_install", { rid: out.offer.rid }),
  );
  events.length = 0;
  out.result = await callCommand("plugin:updater|download_and_install", { rid: out.offer.rid });
  out.events = events.slice(); // as they stood when the call resolved
  out.closed = await callCommand("plugin:resources|close", { rid: out.offer.rid });
  out.afterClose = await rejection(callCommand("plugin:updater|install", { rid: out.offer.rid }));
  await callCommand("report", out);
}

main().catch((e) => callCommand("report", { error: String(e) }));
