// The set-plan editor in the real window: the mix panel's sliders, the cursor of
// a dragged block as it changes lane, and the Mix view at 1280 x 800 and
// 1024 x 700 (kept as build/e2e-artifacts/timeline-*.png).
import { execFile } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { payload, track } from "../e2e/fixtures.mjs";
import {
  artifacts,
  check,
  clickAt,
  expect,
  inWindow,
  mixWithPlanListed,
  moveTo,
  pngSize,
  pointer,
  report,
} from "./suite.mjs";

const ITEMS = 8;
const MIN4 = 240000;

function setTrack(i) {
  return track(i, {
    title:
      i === 3 ? "A Very Long Title That Goes On Past Its Block (Extended Club Mix)" : `Set ${i}`,
    artist: `Artist ${i}`,
    durationMs: MIN4,
    bpm: 120 + i,
    key: "8A",
  });
}

// A fresh library numbers its tracks and plans from 1.
const calls = [
  {
    cmd: "import_collection",
    args: {
      payload: payload(
        Array.from({ length: ITEMS }, (_, i) => setTrack(i + 1)),
        [],
        "window-timeline.xml",
      ),
    },
  },
  { cmd: "create_set_plan", args: { name: "Friday warm-up" } },
  {
    cmd: "save_set_plan_items",
    args: {
      planId: 1,
      items: Array.from({ length: ITEMS }, (_, i) => ({
        trackId: i + 1,
        deck: i % 2,
        startMs: i * 210000,
        gainDb: i === 0 ? -2.5 : 0,
        eqLowDb: 0,
        eqMidDb: 1,
        eqHighDb: 0,
      })),
    },
  },
];

const laneCounts = (browser) =>
  browser.execute(() =>
    [...document.querySelectorAll(".timeline-lane")].map(
      (l) => l.querySelectorAll(".timeline-block").length,
    ),
  );

// 40 px into the first lane-A block.
const firstBlock = (browser) =>
  browser.execute(() => {
    const b = document.querySelector(".timeline-lane .timeline-block").getBoundingClientRect();
    return { x: Math.round(b.left + 40), y: Math.round(b.top + 40) };
  });

// Mix on the stored plan, until its blocks are laid out as `shown` expects.
async function openMix(browser, shown) {
  await mixWithPlanListed(browser);
  await browser.waitUntil(async () => shown(await laneCounts(browser)), {
    timeoutMsg: "the plan's blocks never showed in Mix",
  });
}

async function resize(browser, width, height) {
  await browser.setWindowSize(width, height);
  await browser.waitUntil(
    async () =>
      JSON.stringify(await browser.execute(() => [window.innerWidth, window.innerHeight])) ===
      JSON.stringify([width, height]),
    { timeoutMsg: `the window never became ${width} x ${height}` },
  );
}

async function screenshot(browser, name, width, height) {
  await resize(browser, width, height);
  const png = Buffer.from(await browser.takeScreenshot(), "base64");
  await mkdir(artifacts, { recursive: true });
  await writeFile(join(artifacts, `${name}.png`), png);
  const size = pngSize(png);
  expect(
    size.width === width && size.height === height,
    `${name} is ${size.width} x ${size.height}`,
  );
}

await inWindow("the timeline window suite", calls, async (browser) => {
  await openMix(browser, (counts) => counts.reduce((a, b) => a + b, 0) === ITEMS);

  await check("the mix panel's sliders are columns of centred items 6 px apart", async () => {
    // A click on the first lane-A block: Set 1, gain -2.5.
    const { x, y } = await firstBlock(browser);
    await clickAt(browser, x, y);
    const sliders = await browser.execute(() =>
      [...document.querySelectorAll(".timeline-mix-slider")].map((s) => {
        const cs = window.getComputedStyle(s);
        const box = s.getBoundingClientRect();
        const parts = [...s.children].map((c) => {
          const r = c.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, mid: r.left + r.width / 2, width: r.width };
        });
        return {
          text: s.textContent,
          direction: cs.flexDirection,
          align: cs.alignItems,
          gap: cs.rowGap,
          mid: box.left + box.width / 2,
          parts,
        };
      }),
    );
    expect(sliders.length === 4, `${sliders.length} sliders`);
    expect(sliders[0].text === "Gain-2.5", `the first slider reads ${sliders[0].text}`);
    for (const s of sliders) {
      expect(
        s.direction === "column" && s.align === "center" && s.gap === "6px",
        `a slider is ${s.direction}, ${s.align}, gap ${s.gap}`,
      );
      const [caption, input, value] = s.parts;
      // Stacked 6 px apart: caption, then the range, then the value.
      expect(
        Math.abs(input.top - caption.bottom - 6) < 1 && Math.abs(value.top - input.bottom - 6) < 1,
        `slider parts at ${JSON.stringify(s.parts)}`,
      );
      expect(Math.round(input.width) === 90, `the range is ${input.width} px wide`);
      expect(Math.abs(caption.mid - s.mid) < 1, "the caption is not centred");
    }
  });

  await check("a dragged block keeps the grabbing cursor as it changes lane", async () => {
    const { x, y } = await firstBlock(browser);
    const before = await laneCounts(browser);
    const cursors = () =>
      browser.execute(
        (px, py) => {
          const dragged = document.querySelector(".timeline-block.dragging");
          const under = document.elementFromPoint(px, py);
          return {
            dragged: dragged ? window.getComputedStyle(dragged).cursor : null,
            under: under ? window.getComputedStyle(under).cursor : null,
          };
        },
        x,
        y + 50,
      );
    await browser.performActions(pointer([moveTo(x, y), { type: "pointerDown", button: 0 }]));
    try {
      await browser.performActions(pointer([moveTo(x + 10, y + 20)]));
      const held = await cursors();
      // Past half a lane down: the block shows on lane B, under a pointer that
      // is now in the gap between the lanes.
      await browser.performActions(pointer([moveTo(x + 30, y + 50)]));
      const across = await cursors();
      expect(
        held.dragged === "grabbing" && across.dragged === "grabbing" && across.under === "grabbing",
        `cursors: held ${JSON.stringify(held)}, across the lanes ${JSON.stringify(across)}`,
      );
    } finally {
      await browser.performActions(pointer([{ type: "pointerUp", button: 0 }]));
    }
    const after = await laneCounts(browser);
    expect(
      after[0] === before[0] - 1 && after[1] === before[1] + 1,
      `lanes held ${before} blocks, then ${after}`,
    );
    const cursor = await browser.execute(
      () => window.getComputedStyle(document.querySelector(".timeline-block")).cursor,
    );
    expect(cursor === "grab", `after the drop a block's cursor is ${cursor}`);
  });

  await check("the Mix view at 1280 x 800 and 1024 x 700", async () => {
    // Zoomed out to show the lanes' overlaps: each neighbour pair's 30 s but
    // the first, whose block the drag above put on lane B beside the second.
    for (let i = 0; i < 3; i++) await browser.$('button[title="Zoom out"]').click();
    const markers = await browser.execute(() =>
      [...document.querySelectorAll(".timeline-transition")].map((m) => m.textContent),
    );
    expect(
      markers.length === ITEMS - 2 && markers.every((m) => m === "30.0s"),
      `overlap markers ${JSON.stringify(markers)}`,
    );
    await screenshot(browser, "timeline-1280x800", 1280, 800);
    await screenshot(browser, "timeline-1024x700", 1024, 700);
  });
});

// Two 20 s tracks: Set 1 on lane A from 0 s, Set 2 on lane B from 30 s. At
// zoom 12 a second is 12 px.
const ZOOM = 12;
const SHORT = 20000;
const dragCalls = [
  {
    cmd: "import_collection",
    args: {
      payload: payload(
        [1, 2].map((i) => track(i, { title: `Set ${i}`, durationMs: SHORT })),
        [],
        "window-drag.xml",
      ),
    },
  },
  { cmd: "create_set_plan", args: { name: "Drag" } },
  {
    cmd: "save_set_plan_items",
    args: {
      planId: 1,
      items: [
        [1, 0, 0],
        [2, 1, 30000],
      ].map(([trackId, deck, startMs]) => ({
        trackId,
        deck,
        startMs,
        gainDb: 0,
        eqLowDb: 0,
        eqMidDb: 0,
        eqHighDb: 0,
      })),
    },
  },
];

// What the editor shows now: each block's lane as drawn (the row its top is
// on), its row in the page, its start as drawn, and a point to grab it by; the
// overlap markers, the summary, the Save button and the up-next bar.
const editorState = (browser) =>
  browser.execute((zoom) => {
    const lanes = [...document.querySelectorAll(".timeline-track-lane")];
    const tops = lanes.map((l) => l.getBoundingClientRect().top);
    const axis = lanes[0].getBoundingClientRect().left;
    const blocks = {};
    for (const b of document.querySelectorAll(".timeline-block")) {
      const r = b.getBoundingClientRect();
      blocks[b.querySelector(".timeline-block-title").textContent] = {
        lane: tops.findIndex((t) => Math.abs(t - r.top) < 1),
        row: lanes.indexOf(b.closest(".timeline-track-lane")),
        startMs: Math.round(((r.left - axis) / zoom) * 1000),
        grab: { x: Math.round(r.left + 12), y: Math.round(r.top + 40) },
        cursor: window.getComputedStyle(b).cursor,
      };
    }
    const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
    return {
      blocks,
      markers: text(".timeline-transition"),
      markerTitles: [...document.querySelectorAll(".timeline-transition")].map((m) => m.title),
      meta: document.querySelector(".timeline-meta").textContent,
      save: document.querySelector(".timeline-header button.primary").textContent,
      upNext: text(".timeline-upnext-slot"),
    };
  }, ZOOM);

// Presses `title`'s block, makes the moves (offsets from the press), hands the
// editor's state after them to `during`, and releases; answers the state after
// the release.
async function dragBlock(browser, title, moves, during) {
  const { grab } = (await editorState(browser)).blocks[title];
  await browser.performActions(
    pointer([moveTo(grab.x, grab.y), { type: "pointerDown", button: 0 }]),
  );
  try {
    for (const [dx, dy] of moves)
      await browser.performActions(pointer([moveTo(grab.x + dx, grab.y + dy)]));
    await during?.(await editorState(browser));
  } finally {
    await browser.performActions(pointer([{ type: "pointerUp", button: 0 }]));
  }
  return editorState(browser);
}

await inWindow("the timeline drag suite", dragCalls, async (browser, { xvfb }) => {
  // The X server's own pointer out of the window: a resize makes the window
  // report where it is, and with the button held that would be a move of the drag.
  await new Promise((resolve, reject) =>
    execFile(
      "xdotool",
      ["mousemove", "1599", "999"],
      { env: { ...process.env, DISPLAY: xvfb.display } },
      (e) => (e ? reject(e) : resolve()),
    ),
  );
  await openMix(browser, (counts) => counts.join() === "1,1");
  await resize(browser, 1280, 800);

  await check("the plan follows every move of a drag, before the release", async () => {
    const before = await editorState(browser);
    expect(
      before.markers.length === 0 && before.meta === "2 tracks · 0:50" && before.save === "Saved",
      `before the drag: ${JSON.stringify(before)}`,
    );
    const seen = [];
    const after = await dragBlock(browser, "Set 1", [[360, 0]], async (s) => {
      // Set 1 at 30 s, right over Set 2 (30 s to 50 s).
      seen.push(s);
    });
    const [over] = seen;
    expect(
      over.blocks["Set 1"].startMs === 30000 && over.blocks["Set 1"].lane === 0,
      `Set 1 drawn at ${JSON.stringify(over.blocks["Set 1"])}`,
    );
    expect(
      JSON.stringify(over.markers) === '["20.0s"]' &&
        over.markerTitles[0] === "20.0s transition overlap between Deck A and Deck B",
      `markers during the drag: ${JSON.stringify([over.markers, over.markerTitles])}`,
    );
    expect(over.save === "● Save", `Save reads ${over.save} during the drag`);
    expect(JSON.stringify(after.markers) === '["20.0s"]', `after the drop ${after.markers}`);

    // Past Set 2's end and down onto lane B: the summary grows, the marker goes,
    // and lane A has nothing planned, all before the release.
    const moves = [
      [240, 0],
      [240, 40],
    ];
    const states = [];
    await dragBlock(browser, "Set 1", moves, async (s) => {
      states.push(s);
      await screenshot(browser, "timeline-drag-1280x800", 1280, 800);
    });
    const [down] = states;
    expect(
      down.blocks["Set 1"].startMs === 50000 && down.blocks["Set 1"].lane === 1,
      `Set 1 drawn at ${JSON.stringify(down.blocks["Set 1"])}`,
    );
    expect(down.meta === "2 tracks · 1:10", `the summary reads ${down.meta} during the drag`);
    expect(down.markers.length === 0, `markers ${down.markers} with both blocks on B`);
    expect(
      down.upNext[0].includes("nothing planned") && down.upNext[1].includes("Set 2"),
      `up next during the drag: ${JSON.stringify(down.upNext)}`,
    );
  });

  await check("the drag's edge cases at zoom 12, during the drag and after the drop", async () => {
    // From here: Set 1 on B at 50 s. Back to A at 0 first (left past 0), then
    // the rest in the smaller window.
    const cases = [
      { name: "B, 40 px up and far left", title: "Set 1", move: [-700, -40], lane: 0, startMs: 0 },
      { name: "A, 40 px down", title: "Set 1", move: [0, 40], lane: 1, startMs: 0 },
      { name: "B, 40 px down", title: "Set 1", move: [0, 40], lane: 1, startMs: 0 },
      { name: "B, 40 px up", title: "Set 1", move: [0, -40], lane: 0, startMs: 0 },
      { name: "A, 40 px up", title: "Set 1", move: [0, -40], lane: 0, startMs: 0 },
      { name: "B, 40 px up (Set 2)", title: "Set 2", move: [0, -40], lane: 0, startMs: 30000 },
      { name: "A, 40 px down (Set 2)", title: "Set 2", move: [0, 40], lane: 1, startMs: 30000 },
      {
        name: "A, 20 px down and 300 px right",
        title: "Set 1",
        move: [300, 20],
        lane: 0,
        startMs: 25000,
      },
      { name: "A, left past 0", title: "Set 1", move: [-400, 0], lane: 0, startMs: 0 },
    ];
    for (const c of cases) {
      if (c === cases[1]) await resize(browser, 1024, 700);

      let during;
      const after = await dragBlock(browser, c.title, [c.move], async (s) => {
        during = s;

        if (c.move[0] === 300) await screenshot(browser, "timeline-drag-1024x700", 1024, 700);
      });
      const want = { lane: c.lane, startMs: c.startMs };
      const shown = (b) => ({ lane: b.lane, startMs: b.startMs });
      expect(
        JSON.stringify(shown(during.blocks[c.title])) === JSON.stringify(want) &&
          during.blocks[c.title].cursor === "grabbing",
        `${c.name}: during the drag ${JSON.stringify(during.blocks[c.title])}`,
      );
      const dropped = after.blocks[c.title];
      expect(
        JSON.stringify(shown(dropped)) === JSON.stringify(want) && dropped.row === c.lane,
        `${c.name}: after the drop ${JSON.stringify(dropped)}`,
      );
    }
  });
});

report("timeline window");
