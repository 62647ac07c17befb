// Every screen and sheet with sample content, at the window's default and minimum size, for
// people to look at (screenshots under build/page-screenshots) and with the size rules checked.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { frames, openSample, sampleSuite, shoot, states, transitionsEnded } from "./lib/harness.mjs";

const sizes = [
  { width: 1000, height: 640 },
  { width: 860, height: 560 },
];

const widthOf = (page, selector) => page.$eval(selector, (e) => e.getBoundingClientRect().width);

describe("screens and sheets", { timeout: 180000 }, () => {
  const suite = sampleSuite();

  for (const size of sizes) {
    const tag = `${size.width}x${size.height}`;
    const low = size.height <= 600;

    test(`every screen and sheet at ${tag}, loading nothing from outside`, { timeout: 90000 }, async (t) => {
      const context = await suite.browser.newContext({ viewport: size });
      try {
        const boot = await openSample(context, suite.harness.origin, states.boot);
        await shoot(boot, `boot-${tag}`, t);
        assert.deepEqual(boot.stray, []);

        const signIn = await openSample(context, suite.harness.origin, states.signIn);
        await signIn.waitForFunction(() => document.getElementById("orbit").width > 0);
        await shoot(signIn, `sign-in-${tag}`, t);
        assert.deepEqual(signIn.stray, []);

        const home = await openSample(context, suite.harness.origin, states.home);
        for (const phase of ["idle", "connecting", "connected", "error"]) {
          await home.evaluate((p) => window.__samples.fillHome({ phase: p, withUpdate: p === "connecting" }), phase);
          await transitionsEnded(home);
          await frames(home);
          await shoot(home, `home-${phase}-${tag}`, t);
          // The minimum window meets the low-height rule: a smaller dial, smaller still with help shown.
          const dial = await widthOf(home, ".dial");
          assert.equal(dial, low ? (phase === "error" ? 112 : 146) : 198, `dial in phase ${phase}`);
        }
        // Narrower than 960 px the navigation keeps its icons and drops its labels.
        assert.equal(await widthOf(home, ".home-nav"), size.width > 960 ? 116 : 44);

        await home.evaluate(() => window.__samples.fillHome({ phase: "idle" }));
        for (const name of await home.evaluate(() => window.__samples.sheetNames)) {
          await home.evaluate((n) => window.__samples.openSheet(n), name);
          await frames(home);
          await shoot(home, `sheet-${name}-${tag}`, t);
          const box = await home.$eval(`#sheet-${name}`, (e) => e.getBoundingClientRect().toJSON());
          assert.equal(Math.round(box.width), Math.min(460, size.width - 36));
          assert.ok(box.top >= 17.5 && box.bottom <= size.height - 17.5, `${name} sheet fits the window`);
          await home.evaluate((n) => document.getElementById(`sheet-${n}`).close(), name);
        }
        assert.deepEqual(home.stray, [], "the wallpaper, logo, QR code and flags come from the page's own files");
      } finally {
        await context.close();
      }
    });
  }

  test("with reduced motion nothing moves but the orbit", { timeout: 60000 }, async (t) => {
    const context = await suite.browser.newContext({ viewport: sizes[1], reducedMotion: "reduce" });
    try {
      const boot = await openSample(context, suite.harness.origin, states.boot);
      assert.equal(await boot.$eval(".spinner", (e) => getComputedStyle(e).animationName), "none");

      const home = await openSample(context, suite.harness.origin, states.home);
      await home.evaluate(() => window.__samples.fillHome({ phase: "connecting" }));
      const moving = await home.evaluate(() => {
        const named = (e, pseudo) => getComputedStyle(e, pseudo).animationName;
        const still = (e, pseudo) => named(e, pseudo) === "none";
        const card = document.querySelector(".mode-card");
        return {
          dial: !still(document.querySelector(".dial"), "::after"),
          pulse: !still(card.querySelector(".server-online")),
          transitions: [".power", ".server", ".nav-btn", "#sub-action"].filter(
            (s) => getComputedStyle(document.querySelector(s)).transitionDuration !== "0s",
          ),
        };
      });
      assert.deepEqual(moving, { dial: false, pulse: false, transitions: [] });
      await shoot(home, "home-connecting-reduced-motion-860x560", t);

      const signIn = await openSample(context, suite.harness.origin, states.signIn);
      const scale = () => signIn.$eval("#orbit-logo", (e) => e.style.transform);
      await signIn.waitForFunction(() => document.getElementById("orbit-logo").style.transform !== "");
      const first = await scale();
      await signIn.waitForFunction((was) => document.getElementById("orbit-logo").style.transform !== was, first);
      await shoot(signIn, "sign-in-reduced-motion-860x560", t);
    } finally {
      await context.close();
    }
  });
});
