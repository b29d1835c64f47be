import { gunzipSync, gzipSync } from "node:zlib";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PACKED_HEADER,
  ANSWER_PARTS_HEADER,
  COMMAND_ANSWER_PATH,
  COMMAND_PART_PATH,
  COMMAND_PATH,
  PART_LENGTH,
  callCommand,
  CommandUpload,
  streamCommandParts,
  textParts,
} from "./bridge";

function installHandler(reply: (message: string) => unknown) {
  const postMessage = vi.fn((message: string) => Promise.resolve(reply(message)));
  (globalThis as { window?: unknown }).window = {
    webkit: { messageHandlers: { vesko: { postMessage } } },
  };
  return postMessage;
}

// The answer's envelope text of a message sent in `parts`, joined.
async function fetchCommandParts(parts: Iterable<string>): Promise<string> {
  const answer: string[] = [];
  await streamCommandParts(parts, (part) => void answer.push(part));
  return answer.join("");
}
const fetchCommandMessage = (message: string) => fetchCommandParts(textParts(message));

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  vi.unstubAllGlobals();
});

describe("callCommand", () => {
  it("posts the name and arguments, with an empty object by default", async () => {
    const post = installHandler(() => '{"ok":null}');
    await callCommand("library_stats");
    await callCommand("search_tracks", { query: "a", limit: undefined, afterId: 3 });
    expect(post.mock.calls[0][0]).toBe('{"cmd":"library_stats","args":{}}');
    expect(post.mock.calls[1][0]).toBe(
      '{"cmd":"search_tracks","args":{"query":"a","limit":null,"afterId":3}}',
    );
  });

  it("sends a lone surrogate anywhere in the arguments as U+FFFD, and pairs unchanged", async () => {
    const post = installHandler(() => '{"ok":null}');
    await callCommand("create_playlist", {
      name: "x\ud800y",
      nested: { list: ["\udc00", "\u{1f600}"] },
    });
    const sent = post.mock.calls[0][0];
    expect(sent).not.toMatch(/\\u[dD][89a-fA-F]/);
    expect(JSON.parse(sent).args).toEqual({
      name: "x\ufffdy",
      nested: { list: ["\ufffd", "\u{1f600}"] },
    });
  });

  it("resolves with the value of an ok answer", async () => {
    installHandler(() => '{"ok":{"rows":[1,2],"next_title":null}}');
    await expect(callCommand("search_tracks")).resolves.toEqual({
      rows: [1, 2],
      next_title: null,
    });
  });

  it("rejects with the native error text unchanged", async () => {
    const text = 'invalid args `deck` for command `load_track`: "x" — try again';
    installHandler(() => JSON.stringify({ err: text }));
    await expect(callCommand("load_track")).rejects.toBe(text);
    await callCommand("load_track").catch((e: unknown) => {
      expect(String(e)).toBe(text);
    });
  });

  it("rejects when no bridge exists", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(callCommand("deck_status")).rejects.toBe("the native bridge is not available");
  });
});

describe("textParts", () => {
  it.each([
    ["an empty text: no part", "", 4, []],
    ["a short text: itself", "abc", 4, ["abc"]],
    ["a text of exactly two parts", "abcdefgh", 4, ["abcd", "efgh"]],
    [
      "a pair at the cut goes whole into the next part",
      "abc\u{1f600}def",
      4,
      ["abc", "\u{1f600}de", "f"],
    ],
    ["a pair just before the cut stays", "ab\u{1f600}cdef", 4, ["ab\u{1f600}", "cdef"]],
    ["pairs only", "\u{1f600}".repeat(3), 3, ["\u{1f600}", "\u{1f600}", "\u{1f600}"]],
  ])("%s", (_, text, length, parts) => {
    expect([...textParts(text, length)]).toEqual(parts);
  });

  it("cuts by default at the part length", () => {
    const parts = [...textParts("x".repeat(PART_LENGTH * 2 + 5))];
    expect(parts.map((p) => p.length)).toEqual([PART_LENGTH, PART_LENGTH, 5]);
  });
});

// A command door that logs each request and answers the last part of a message
// with the first of the envelope's `answer` parts, saying how many there are,
// and each later part when asked for by its number; the request numbered
// `refuse` is refused. Asked to pack, it gzips the parts at `packed`; it logs
// a packed request body as the text it holds, and counts it in `packedSent`.
let packedSent = 0;
function door(answer: string[] = ['{"ok":1}'], refuse = -1, packed: number[] = []) {
  const calls: { url: string; body: string }[] = [];
  packedSent = 0;
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (url: string, init: { method: string; body: string | ArrayBuffer; headers: HeadersInit }) => {
        expect(init.method).toBe("POST");
        const unpack = new Headers(init.headers).get(PACKED_HEADER) === "gzip";
        if (unpack) packedSent++;
        const sent = unpack
          ? gunzipSync(Buffer.from(init.body as ArrayBuffer)).toString()
          : init.body;
        calls.push({ url, body: sent as string });
        const ok = calls.length - 1 !== refuse;
        const index = Number(/[?&]part=(\d+)/.exec(url)?.[1] ?? 0);
        const text = !ok ? "not yours" : url.startsWith(COMMAND_PART_PATH) ? "" : answer[index];
        const headers = new Headers(
          index === 0 ? { [ANSWER_PARTS_HEADER]: `${answer.length}` } : {},
        );
        const pack = ok && url.includes("&pack=gzip") && packed.includes(index);
        if (pack) headers.set(PACKED_HEADER, "gzip");
        // A packed body read as text is no answer.
        const body = pack ? gzipSync(text).toString("latin1") : text;
        return Promise.resolve({
          ok,
          status: ok ? 200 : 403,
          headers,
          body: pack ? new Response(gzipSync(text)).body : null,
          // Odd parts come back later than the even ones after them.
          text: () =>
            index % 2 ? new Promise((r) => setTimeout(() => r(body), 2)) : Promise.resolve(body),
        });
      },
    ),
  );
  return calls;
}

const nameIn = (url: string) => /[?&](?:answer|upload)=([\w-]+)/.exec(url)?.[1];

describe("the command door", () => {
  it("posts a message, then asks for its answer's other parts by number and joins them", async () => {
    const calls = door(['{"ok":[1,', "2.0", "]}"]);
    await expect(fetchCommandMessage('{"cmd":"x","args":{}}')).resolves.toBe('{"ok":[1,2.0]}');
    const name = nameIn(calls[0].url);
    expect(name).toMatch(/^[0-9a-f-]{36}$/);
    expect(calls[0]).toEqual({
      url: `${COMMAND_PATH}?answer=${name}&pack=gzip`,
      body: '{"cmd":"x","args":{}}',
    });
    expect(calls.slice(1).sort((x, y) => x.url.localeCompare(y.url))).toEqual([
      { url: `${COMMAND_ANSWER_PATH}?answer=${name}&part=1&pack=gzip`, body: "" },
      { url: `${COMMAND_ANSWER_PATH}?answer=${name}&part=2&pack=gzip`, body: "" },
    ]);
  });

  it("unpacks the parts the door packed, each to its own text", async () => {
    const answer = ['{"ok":["\u00e9t\u00e9 ', "\u{1f600}".repeat(5000), ' \\"q\\"', '"]}'];
    door(answer, -1, [0, 1, 3]);
    await expect(fetchCommandMessage("{}")).resolves.toBe(answer.join(""));
  });

  it("joins many parts in their order, whatever order they come back in", async () => {
    const answer = Array.from({ length: 9 }, (_, i) => `${i}`);
    const calls = door(answer);
    await expect(fetchCommandMessage("{}")).resolves.toBe("012345678");
    expect(calls.length).toBe(9);
  });

  it.each([
    ["the message", 0, 1],
    ["a later part of the answer", 1, 3],
  ])("rejects with the door's reason when it refuses %s", async (_, refuse, made) => {
    const calls = door(["{", '"ok":', "1}"], refuse);
    await expect(fetchCommandMessage("{}")).rejects.toBe(
      "the command door refused the call: not yours",
    );
    expect(calls.length).toBe(made);
  });
});

describe("a message in parts", () => {
  it("posts every part but the last to the part path and the last to the door, under one name", async () => {
    const calls = door();
    await expect(fetchCommandParts(["a", "b", "c"])).resolves.toBe('{"ok":1}');
    const name = nameIn(calls[0].url);
    expect(calls).toEqual([
      { url: `${COMMAND_PART_PATH}?upload=${name}`, body: "a" },
      { url: `${COMMAND_PART_PATH}?upload=${name}`, body: "b" },
      { url: `${COMMAND_PATH}?answer=${name}&upload=${name}&pack=gzip`, body: "c" },
    ]);
  });

  it.each([
    ["one part", ["m"], "m"],
    ["no part (an empty message)", [], ""],
  ])("posts %s as the whole message", async (_, parts, body) => {
    const calls = door();
    await fetchCommandParts(parts);
    expect(calls.map((c) => [c.url.split("?")[0], c.body])).toEqual([[COMMAND_PATH, body]]);
  });

  it("sends a large message in parts that join to it", async () => {
    const calls = door();
    const message = `{"cmd":"x","args":{"t":"${"\u{1f600}".repeat(PART_LENGTH)}"}}`;
    await fetchCommandMessage(message);
    const sent = calls.filter((c) => !c.url.startsWith(COMMAND_ANSWER_PATH));
    expect(sent.length).toBe(3);
    expect(sent.map((c) => c.body).join("")).toBe(message);
    // Its last part, a few units long, goes as it is.
    expect(packedSent).toBe(2);
  });

  it("stops at a refused part with the door's reason", async () => {
    const calls = door(['{"ok":1}'], 1);
    await expect(fetchCommandParts(["a", "b", "c"])).rejects.toBe(
      "the command door refused the call: not yours",
    );
    expect(calls.length).toBe(2);
  });
});

const settled = () => new Promise((r) => setTimeout(r, 20));

describe("an answer read as it comes", () => {
  it("is given in its parts' order, whatever order they come back in", async () => {
    door(["a", "b", "c", "d", "e"]);
    const taken: string[] = [];
    await streamCommandParts(["m"], (part) => void taken.push(part));
    expect(taken).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("is given up when its reader fails, and the call rejects with the reader's error", async () => {
    const calls = door(["a", "b", ..."cdefghijklmnop"]);
    const error = new Error("not XML");
    const read = streamCommandParts(["m"], (part) => {
      if (part === "b") throw error;
    });
    await expect(read).rejects.toBe(error);
    await settled();
    const name = nameIn(calls[0].url);
    expect(calls.map((c) => c.url)).toContain(`${COMMAND_ANSWER_PATH}?answer=${name}&abandon=1`);
    expect(calls.filter((c) => c.url.includes("&part=")).length).toBeLessThan(15);
  });
});

describe("CommandUpload", () => {
  it("sends the parts given in order, and the last with the answer, under one name", async () => {
    const calls = door(['{"ok":', "2}"]);
    const upload = new CommandUpload();
    upload.part("a");
    upload.part("b");
    await expect(upload.finish("c")).resolves.toBe('{"ok":2}');
    expect(calls.map((c) => [c.url.split("?")[0], c.body])).toEqual([
      [COMMAND_PART_PATH, "a"],
      [COMMAND_PART_PATH, "b"],
      [COMMAND_PATH, "c"],
      [COMMAND_ANSWER_PATH, ""],
    ]);
    expect(new Set(calls.map((c) => nameIn(c.url))).size).toBe(1);
  });

  it.each([
    ["after its parts: the door drops them", ["a"], false, true],
    ["before any part: nothing is asked", [], false, false],
    ["once its last part is sent: nothing is asked", ["a"], true, false],
  ])("gives a message up %s", async (_, parts, finished, asked) => {
    const calls = door();
    const upload = new CommandUpload();
    for (const part of parts) upload.part(part);
    if (finished) await upload.finish("b");
    upload.abandon();
    await settled();
    const name = nameIn(calls[0]?.url ?? "");
    const giving = calls.filter((c) => c.url === `${COMMAND_PART_PATH}?upload=${name}&abandon=1`);
    expect(giving.length).toBe(asked ? 1 : 0);
  });
});
