// Layout rules that break without anyone noticing: empty parts that must take no space, the one
// separator between menu items, the navigation's two looks and nothing past the window's edge.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openSample, sampleSuite, states } from "./lib/harness.mjs";

const minimum = { width: 860, height: 560 };
const heightOf = (page, selector) => page.$eval(selector, (e) => e.getBoundingClientRect().height);

describe("layout", { timeout: 180000 }, () => {
  const suite = sampleSuite();
  let context;
  before(async () => {
    context = await suite.browser.newContext({ viewport: minimum });
  });

  const home = async () => {
    const page = await openSample(context, suite.harness.origin, states.home);
    await page.evaluate(() => window.__samples.fillHome({ phase: "idle", withHelp: false }));
    return page;
  };

  test("the help block takes no space until one of its children shows, then the dial shrinks", async () => {
    const page = await home();
    const layout = () =>
      page.evaluate(() => ({
        help: document.getElementById("connection-help").getBoundingClientRect().height,
        display: getComputedStyle(document.getElementById("connection-help")).display,
        dial: document.querySelector(".dial").getBoundingClientRect().width,
      }));
    assert.deepEqual(await layout(), { help: 0, display: "none", dial: 146 });
    await page.evaluate(() => {
      const line = document.getElementById("home-proxy-hint");
      line.hidden = false;
    });
    const shown = await layout();
    assert.ok(shown.help > 0);
    assert.equal(shown.display, "flex");
    assert.equal(shown.dial, 112);
    await page.close();
  });

  const collapsing = [
    { id: "phase-sub", sheet: null },
    { id: "sub-meta", sheet: null },
    { id: "server-hint", sheet: null },
    { id: "profile-login", sheet: "profile" },
    { id: "referral-copy-status", sheet: "profile" },
  ];
  test("empty lines take no space and filled ones do", async () => {
    const page = await home();
    await page.evaluate(() => {
      document.querySelector("#servers .hint").id = "server-hint";
      document.getElementById("profile-referral").open = true;
    });
    for (const { id, sheet } of collapsing) {
      if (sheet) await page.evaluate((n) => window.__samples.openSheet(n), sheet);
      for (const [text, takesSpace] of [["", false], ["Текст", true]]) {
        await page.evaluate(([i, value]) => (document.getElementById(i).textContent = value), [id, text]);
        assert.equal((await heightOf(page, `#${id}`)) > 0, takesSpace, `#${id} with "${text}"`);
      }
    }
    await page.close();
  });

  test("a hidden profile item leaves exactly one separator between its neighbours", async () => {
    const page = await home();
    await page.evaluate(() => window.__samples.openSheet("profile"));
    const lines = () =>
      page.$eval("#sheet-profile .menu", (menu) =>
        [...menu.children].filter((item) => !item.hidden).map((item) => getComputedStyle(item).borderTopWidth),
      );
    assert.deepEqual(await lines(), ["0px", "1px", "1px", "1px"]);
    await page.evaluate(() => (document.getElementById("profile-referral").hidden = true));
    assert.deepEqual(await lines(), ["0px", "1px", "1px"]);
    await page.close();
  });

  test("the check mark is drawn in the chosen row and card alone, and follows the choice", async () => {
    const page = await home();
    // The rows whose circle shows a check mark, with the mark's colour.
    const marked = () =>
      page.$$eval(".server", (rows) =>
        rows.flatMap((row) => {
          const choice = row.querySelector(".server-choice");
          const mark = getComputedStyle(choice, "::after");
          const drawn = getComputedStyle(choice).display !== "none" && mark.content !== "none" &&
            mark.borderRightColor !== "rgba(0, 0, 0, 0)";
          return drawn ? [`${row.dataset.id} ${mark.borderRightColor}`] : [];
        }),
      );
    const ink = "rgb(5, 33, 15)";
    assert.deepEqual(await marked(), [`auto ${ink}`]);
    await page.evaluate(() => document.querySelector('#servers .server[data-id="de-1"]').classList.add("is-on"));
    assert.deepEqual(await marked(), [`auto ${ink}`, `de-1 ${ink}`]);
    await page.evaluate(() => document.querySelector('#modes .server[data-id="auto"]').classList.remove("is-on"));
    assert.deepEqual(await marked(), [`de-1 ${ink}`]);
    await page.close();
  });

  test("the navigation shows icons only at 860 px and icons with labels at 1000 px", async () => {
    const wide = await suite.browser.newContext({ viewport: { width: 1000, height: 640 } });
    try {
      for (const [ctx, labelled] of [[context, false], [wide, true]]) {
        const page = await openSample(ctx, suite.harness.origin, states.home);
        const looks = await page.$$eval(".nav-btn:not([hidden])", (buttons) =>
          buttons.map((b) => ({
            icon: b.querySelector(".icon").getBoundingClientRect().width,
            label: b.querySelector("span").getBoundingClientRect().width > 20,
          })),
        );
        assert.equal(looks.length, 4);
        for (const look of looks) assert.deepEqual(look, { icon: 20, label: labelled });
        await page.close();
      }
    } finally {
      await wide.close();
    }
  });

  // Everything shown lies inside the window; a screen scrolls neither way at the minimum size.
  function overflows(page, rootSelector) {
    return page.evaluate((selector) => {
      const root = document.querySelector(selector);
      const width = window.innerWidth;
      const out = [];
      for (const e of [root, ...root.querySelectorAll("*")]) {
        const box = e.getBoundingClientRect();
        // Not shown, or shown to screen readers only (a 1 px clipped box).
        if (box.width <= 1 && box.height <= 1) continue;
        if (box.left < -0.5 || box.right > width + 0.5) out.push(`${e.id || e.className} runs past the side`);
        if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "visible")
          out.push(`${e.id || e.className} is cut on the side`);
      }
      if (root.classList.contains("screen") && root.scrollHeight > root.clientHeight + 1)
        out.push(`${selector} needs scrolling`);
      return out;
    }, rootSelector);
  }

  test("nothing runs past the window at 860 × 560 on any screen or sheet", async () => {
    for (const state of [states.boot, states.signIn]) {
      const page = await openSample(context, suite.harness.origin, state);
      const screen = state.ready ? "#screen-auth" : "#screen-boot";
      assert.deepEqual(await overflows(page, screen), [], screen);
      await page.close();
    }
    const page = await home();
    await page.evaluate(() => {
      window.__samples.fillHome({ phase: "error", withUpdate: true });
      document.querySelector("#servers .name").textContent = "Нидерланды·Амстердам·Резервный·вход·для·работы·и·видео";
    });
    assert.deepEqual(await overflows(page, "#screen-home"), [], "home");
    for (const name of await page.evaluate(() => window.__samples.sheetNames)) {
      await page.evaluate((n) => window.__samples.openSheet(n), name);
      assert.deepEqual(await overflows(page, `#sheet-${name}`), [], name);
      await page.evaluate((n) => document.getElementById(`sheet-${n}`).close(), name);
    }
    await page.close();
  });
});
