// The sign-in orbit: drawn only while shown, sharp on dense displays, silent without a canvas.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { frames, frontendDir, openSample, sampleSuite, states } from "./lib/harness.mjs";

const orbitScript = join(frontendDir, "orbit.js");

describe("orbit", { timeout: 120000 }, () => {
  const suite = sampleSuite();

  test("nothing is drawn while the sign-in screen is hidden, and drawing resumes when it shows", async () => {
    const context = await suite.browser.newContext({ viewport: { width: 1000, height: 640 } });
    try {
      await context.addInitScript(() => {
        window.__clears = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          window.__clears += 1;
          return clear.apply(this, args);
        };
      });
      const page = await openSample(context, suite.harness.origin, states.signIn);
      await page.waitForFunction(() => window.__clears > 2);

      await page.evaluate((home) => window.__bridge.emit(home), states.home);
      await frames(page, 2);
      const before = await page.evaluate(() => [window.__clears, document.getElementById("orbit-logo").style.transform]);
      await frames(page, 6);
      const later = await page.evaluate(() => [window.__clears, document.getElementById("orbit-logo").style.transform]);
      assert.deepEqual(later, before, "no drawing and the logo keeps its last scale");

      await page.evaluate((signIn) => window.__bridge.emit(signIn), states.signIn);
      await page.waitForFunction((count) => window.__clears > count + 2, before[0]);
    } finally {
      await context.close();
    }
  });

  const backings = [
    { name: "pixel ratio 1", viewport: { width: 1000, height: 640 }, deviceScaleFactor: 1, side: 300 },
    { name: "pixel ratio 2", viewport: { width: 1000, height: 640 }, deviceScaleFactor: 2, side: 600 },
    { name: "a narrow window", viewport: { width: 640, height: 640 }, deviceScaleFactor: 1, side: 210 },
  ];
  for (const { name, viewport, deviceScaleFactor, side } of backings) {
    test(`the backing store is ${side} × ${side} at ${name}`, async () => {
      const context = await suite.browser.newContext({ viewport, deviceScaleFactor });
      try {
        const page = await openSample(context, suite.harness.origin, states.signIn);
        await page.waitForFunction(() => document.getElementById("orbit").width > 0);
        await frames(page, 2);
        assert.deepEqual(await page.$eval("#orbit", (c) => [c.width, c.height]), [side, side]);
      } finally {
        await context.close();
      }
    });
  }

  const bare = [
    { name: "without a canvas", body: '<img id="orbit-logo" alt="">', noContext: false },
    { name: "without a 2D context", body: '<canvas id="orbit"></canvas><img id="orbit-logo" alt="">', noContext: true },
  ];
  for (const { name, body, noContext } of bare) {
    test(`${name} the script does nothing`, async () => {
      const page = await suite.browser.newPage();
      try {
        const errors = [];
        page.on("pageerror", (err) => errors.push(err.message));
        await page.setContent(`<!doctype html><body>${body}</body>`);
        await page.evaluate((refuse) => {
          window.__frames = 0;
          const request = window.requestAnimationFrame;
          window.requestAnimationFrame = (fn) => {
            window.__frames += 1;
            return request(fn);
          };
          if (refuse) HTMLCanvasElement.prototype.getContext = () => null;
        }, noContext);
        await page.addScriptTag({ path: orbitScript });
        await frames(page, 2);
        assert.deepEqual(errors, []);
        assert.equal(await page.evaluate(() => window.__frames), 2, "only the test's own frames were asked for");
        assert.equal(await page.$eval("#orbit-logo", (e) => e.style.transform), "");
      } finally {
        await page.close();
      }
    });
  }
});
