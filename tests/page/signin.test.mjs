// Signing in through the bridge against the fake service, as the page does it.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { shoot } from "./lib/harness.mjs";
import { liveSuite } from "./lib/live.mjs";

describe("sign-in against the fake service", { timeout: 90000 }, () => {
  const live = liveSuite();
  let page, stray;
  before(() => ({ page, stray } = live));

  test("a wrong password is refused with the service's code", { timeout: 30000 }, async () => {
    const code = await page.evaluate(() => window.mirtal.app.LoginPassword("demo@example.com", "wrong"));
    assert.equal(code, "invalid_credentials");
    const state = await page.evaluate(() => window.mirtal.app.GetState());
    assert.equal(state.logged_in, false);
    assert.equal(state.error, "invalid_credentials");
  });

  test("the demo account signs in and the snapshot shows the servers", { timeout: 30000 }, async (t) => {
    const signedIn = page.evaluate(
      () =>
        new Promise((resolve) =>
          window.mirtal.on("state", (s) => s.logged_in && Array.isArray(s.servers) && resolve(s)),
        ),
    );
    const code = await page.evaluate(() => window.mirtal.app.LoginPassword("demo@example.com", "demo-pass-2026"));
    assert.equal(code, "");
    const state = await signedIn;
    assert.equal(state.logged_in, true);
    assert.equal(state.error, "");
    assert.equal(state.session.user.login, "demo@example.com");
    assert.ok(state.servers.length > 0);
    assert.ok(state.servers.every((s) => typeof s.id === "string"));
    await page.waitForSelector("#screen-home:not([hidden])");
    await page.waitForLoadState("load");
    assert.deepEqual(stray, [], "the home screen loads nothing from outside");

    // The bearer token stays in the back end: the page's snapshot never carries it.
    assert.equal(state.session.token, undefined);
    assert.ok(!JSON.stringify(state).includes("token"));
    await shoot(page, "live-home", t);
  });

  test("the catalogue and devices come back as the service sent them", { timeout: 30000 }, async () => {
    const catalog = await page.evaluate(() => window.mirtal.app.Catalog());
    assert.ok(Array.isArray(catalog.tariffs) && catalog.tariffs.some((t) => t.days === 90));
    const devices = await page.evaluate(() => window.mirtal.app.Devices());
    assert.ok(Array.isArray(devices.devices));
  });
});
