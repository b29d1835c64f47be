// The set-plan editor in the real window: the mix panel's sliders, the cursor of
// a dragged block as it changes lane, and the Mix view at 1280 x 800 and
// 1024 x 700 (kept as build/e2e-artifacts/timeline-*.png).
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { payload, track } from "../e2e/fixtures.mjs";
import { artifacts, check, expect, inWindow, pngSize, report } from "./suite.mjs";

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

const pointer = (actions) => [
  { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions },
];
const moveTo = (x, y) => ({ type: "pointerMove", duration: 0, origin: "viewport", x, y });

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

async function openMix(browser) {
  await browser.$(".app").waitForExist();
  const buttons = await browser.$$(".mode-bar button");
  const labels = await buttons.map((b) => b.getText());
  await buttons[labels.indexOf("Mix")].click();
  await browser.waitUntil(
    async () => (await laneCounts(browser)).reduce((a, b) => a + b, 0) === ITEMS,
    { timeoutMsg: "the plan's blocks never showed in Mix" },
  );
}

async function screenshot(browser, name, width, height) {
  await browser.setWindowSize(width, height);
  await browser.waitUntil(
    async () =>
      JSON.stringify(await browser.execute(() => [window.innerWidth, window.innerHeight])) ===
      JSON.stringify([width, height]),
    { timeoutMsg: `the window never became ${width} x ${height}` },
  );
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
  await openMix(browser);

  await check("the mix panel's sliders are columns of centred items 6 px apart", async () => {
    // A click on the first lane-A block: Set 1, gain -2.5.
    const { x, y } = await firstBlock(browser);
    await browser.performActions(
      pointer([moveTo(x, y), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]),
    );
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

report("timeline window");
