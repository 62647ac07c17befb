// What of the controller stands today: its start-up order and the screen each snapshot shows.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openSample, sampleSuite, states } from "./lib/harness.mjs";

const shownScreens = (page) => page.$$eval("main.screen:not([hidden])", (shown) => shown.map((s) => s.id));

describe("controller start-up", { timeout: 60000 }, () => {
  const suite = sampleSuite();
  let context;
  before(async () => {
    context = await suite.browser.newContext();
  });

  test("subscribes to the state before asking for it", async () => {
    const page = await openSample(context, suite.harness.origin, states.signIn);
    const calls = await page.evaluate(() => window.__bridge.calls.map((c) => c.name));
    assert.deepEqual(calls, ["on:state", "GetState"]);
  });

  test("a bridge that comes after the controller is used once the page has loaded", async () => {
    const page = await context.newPage();
    await page.addInitScript((sample) => {
      window.__sampleState = sample;
    }, states.home);
    // The bridge's script moved behind the page's own scripts.
    await page.route(`${suite.harness.origin}/`, async (route) => {
      const html = await (await route.fetch()).text();
      const tag = '<script src="/__mirtal/runtime.js"></script>\n';
      await route.fulfill({ contentType: "text/html", body: html.replace(tag, "").replace("</body>", `${tag}</body>`) });
    });
    await page.goto(suite.harness.origin);
    await page.waitForSelector("#screen-home:not([hidden])");
    const scripts = await page.evaluate(() => [...document.scripts].map((s) => new URL(s.src).pathname));
    assert.deepEqual(scripts, ["/app.js", "/orbit.js", "/__mirtal/runtime.js"]);
    assert.deepEqual(await page.evaluate(() => window.__bridge.calls.map((c) => c.name)), ["on:state", "GetState"]);
    await page.close();
  });

  test("each snapshot shows exactly one screen, from ready and logged_in alone", async () => {
    const page = await openSample(context, suite.harness.origin, states.boot);
    const cases = [
      [{ ready: true, logged_in: false }, "screen-auth"],
      [{ ready: true, logged_in: true }, "screen-home"],
      [{ ready: false, logged_in: true }, "screen-boot"],
      [null, "screen-boot"],
      [{ ready: true }, "screen-auth"],
    ];
    for (const [snapshot, screen] of cases) {
      await page.evaluate((s) => window.__bridge.emit(s), snapshot);
      assert.deepEqual(await shownScreens(page), [screen], JSON.stringify(snapshot));
    }
  });
});
