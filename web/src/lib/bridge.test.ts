import { afterEach, describe, expect, it, vi } from "vitest";
import { COMMAND_PATH, callCommand, fetchCommandMessage } from "./bridge";

function installHandler(reply: (message: string) => unknown) {
  const postMessage = vi.fn((message: string) => Promise.resolve(reply(message)));
  (globalThis as { window?: unknown }).window = {
    webkit: { messageHandlers: { vesko: { postMessage } } },
  };
  return postMessage;
}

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

describe("the command door", () => {
  it("posts the message text to the door and resolves with the envelope text", async () => {
    const door = vi.fn((_url: string, _init: { method: string; body: string }) =>
      Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve('{"ok":[1,2.0]}') }),
    );
    vi.stubGlobal("fetch", door);
    await expect(fetchCommandMessage('{"cmd":"x","args":{}}')).resolves.toBe('{"ok":[1,2.0]}');
    expect(door.mock.calls[0][0]).toBe(COMMAND_PATH);
    expect(door.mock.calls[0][1]).toMatchObject({ method: "POST", body: '{"cmd":"x","args":{}}' });
  });

  it("rejects with the door's reason when it refuses", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(() =>
        Promise.resolve({ ok: false, status: 403, text: () => Promise.resolve("not yours") }),
      ),
    );
    await expect(fetchCommandMessage("{}")).rejects.toBe(
      "the command door refused the call: not yours",
    );
  });
});
