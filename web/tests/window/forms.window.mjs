// The smart-crate form, the search box and the Live placeholder in the real
// window: WebKitGTK's own form validation stops a number the form refuses at
// its field; the search box gives way before the top bar scrolls; screenshots
// of these views at 1280 x 800 and 1024 x 700 go to build/e2e-artifacts.
import { onDriveQ, payload as makePayload, track } from "../e2e/fixtures.mjs";
import { check, clickButton, expect, inWindow, report, shoot } from "./suite.mjs";

const tracks = [1, 2, 3].map((i) =>
  track(i, {
    title: `Warm Track ${i}`,
    durationMs: 200000,
    bpm: 124 + i,
    key: "8A",
    ...onDriveQ(`Music/warm-${i}.mp3`),
  }),
);
const payload = makePayload(tracks, [], "forms.xml");

const SIZES = [
  [1280, 800],
  [1024, 700],
];

const smartItems = (browser) =>
  browser.execute(() => [...document.querySelectorAll(".sb-item")].map((i) => i.textContent));

async function forms(browser) {
  await browser.$(".statusbar b").waitForExist();
  await browser.waitUntil(async () => (await browser.$(".statusbar b").getText()) === "3", {
    timeoutMsg: "the library never counted 3 tracks",
  });

  await check("a number the smart-crate form refuses is stopped at its field", async () => {
    await clickButton(browser, ".sb-tabs button", "Smart");
    await browser.$(".sb-add").click();
    const form = await browser.$(".smart-form");
    await form.waitForExist();
    await browser.$('.smart-form input[placeholder="Crate name"]').setValue("Warm");
    for (const [field, bad] of [
      ["BPM min", "125.5"],
      ["BPM max", "127.25"],
      ["Energy min (1-10)", "0"],
      ["Energy max (1-10)", "11"],
    ]) {
      const input = await browser.$(`.smart-form input[placeholder="${field}"]`);
      await input.setValue(bad);
      await clickButton(browser, ".smart-form button", "Create smart crate");
      // The field's own check: invalid, focused, and the form still open.
      const [focused, valid] = await browser.execute(() => [
        document.activeElement?.getAttribute("placeholder"),
        document.activeElement?.validity?.valid,
      ]);
      expect(
        focused === field && valid === false,
        `${field} = ${bad}: focus on ${JSON.stringify(focused)}, valid ${valid}`,
      );
      expect(await form.isExisting(), `${field} = ${bad}: the form closed`);
      await input.clearValue();
      // A refused value left behind would block every later submission.
      await browser.execute((f) => {
        const el = document.querySelector(`.smart-form input[placeholder="${f}"]`);
        if (el.value !== "") throw new Error(`${f} still holds ${el.value}`);
      }, field);
    }
    await browser.$('.smart-form input[placeholder="BPM min"]').setValue("125");
    const sizes = [];
    for (const [w, h] of SIZES) {
      await browser.setWindowSize(w, h);
      await browser.waitUntil(async () => (await browser.execute(() => window.innerWidth)) === w, {
        timeoutMsg: `the view never became ${w} wide`,
      });
      const got = await shoot(browser, `forms-smart-${w}x${h}`);
      sizes.push(`${got.width}x${got.height}`);
    }
    await browser.setWindowSize(1280, 800);
    expect(
      JSON.stringify(sizes) === '["1280x800","1024x700"]',
      `screenshots: ${JSON.stringify(sizes)}`,
    );
    // Nothing refused was ever sent: the only crate is the one this submits.
    expect(
      !(await smartItems(browser)).some((t) => t.includes("Warm")),
      "a crate exists before a valid submission",
    );
    await clickButton(browser, ".smart-form button", "Create smart crate");
    await browser.waitUntil(
      async () => (await smartItems(browser)).some((t) => t.startsWith("✦ Warm")),
      { timeoutMsg: "the valid form made no crate" },
    );
    const count = await browser.execute(
      () =>
        [...document.querySelectorAll(".sb-item")]
          .find((i) => i.textContent.startsWith("✦ Warm"))
          ?.querySelector(".n")?.textContent,
    );
    expect(count === "3", `the crate counts ${count}`);
  });

  await check("the search box gives way to 160 px before the top bar scrolls", async () => {
    for (const [w, h] of SIZES) {
      await browser.setWindowSize(w, h);
      await browser.waitUntil(async () => (await browser.execute(() => window.innerWidth)) === w, {
        timeoutMsg: `the view never became ${w} wide`,
      });
      const { search, scrolls } = await browser.execute(() => {
        const bar = document.querySelector(".topbar");
        return {
          search: document.querySelector(".search-wrap").getBoundingClientRect().width,
          scrolls: bar.scrollWidth > bar.clientWidth,
        };
      });
      // Buttons never shrink: while they overflow, the box is at its least.
      expect(!scrolls || search === 160, `at ${w}: ${search} px wide, bar scrolls: ${scrolls}`);
      expect(search >= 160 && search <= 480, `at ${w}: ${search} px wide`);
      if (w === 1024) expect(scrolls && search === 160, `at 1024: ${search} px, ${scrolls}`);
      await shoot(browser, `forms-topbar-${w}x${h}`);
    }
    await browser.setWindowSize(1280, 800);
  });

  await check("the Live placeholder's heading is a heading, as Create's is", async () => {
    await clickButton(browser, ".mode-bar button", "Live");
    const heading = await browser.$(".stage-placeholder .display-heading");
    await heading.waitForExist();
    const live = await browser.execute(() => {
      const h = document.querySelector(".stage-placeholder .display-heading");
      const s = window.getComputedStyle(h);
      return [h.tagName, h.textContent, s.fontSize, s.fontWeight, s.marginTop];
    });
    for (const [w, h] of SIZES) {
      await browser.setWindowSize(w, h);
      await browser.waitUntil(async () => (await browser.execute(() => window.innerWidth)) === w, {
        timeoutMsg: `the view never became ${w} wide`,
      });
      await shoot(browser, `forms-live-${w}x${h}`);
    }
    await browser.setWindowSize(1280, 800);
    await clickButton(browser, ".mode-bar button", "Create");
    await browser.waitUntil(
      async () =>
        (await browser.execute(() => document.querySelector(".display-heading")?.textContent)) ===
        "Create",
      { timeoutMsg: "Create never showed" },
    );
    const create = await browser.execute(() => {
      const h = document.querySelector(".stage-placeholder .display-heading");
      const s = window.getComputedStyle(h);
      return [h.tagName, h.textContent, s.fontSize, s.fontWeight, s.marginTop];
    });
    expect(
      JSON.stringify(live.slice(2)) === JSON.stringify(create.slice(2)) &&
        live[0] === create[0] &&
        live[1] === "Live",
      `Live ${JSON.stringify(live)} against Create ${JSON.stringify(create)}`,
    );
  });
}

await inWindow("the forms window suite", [{ cmd: "import_collection", args: { payload } }], forms);
report("forms.window");
