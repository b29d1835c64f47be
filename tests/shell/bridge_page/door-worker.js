// A worker of the page's own origin: the command door answers it as it does the page.
self.onmessage = async (e) => {
  try {
    const r = await fetch("/command", { method: "POST", body: e.data });
    self.postMessage(`${r.status} ${await r.text()}`);
  } catch (error) {
    self.postMessage(`failed ${error}`);
  }
};
