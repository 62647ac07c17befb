// The shell and its bridge as the page meets them, with the real client behind them.
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { request } from "playwright-core";
import { makeHome, openBrowser, removeHome, run, stop, waitForAddress } from "./lib/client.mjs";
import { shoot, strayRequests } from "./lib/harness.mjs";

describe("headless shell", { timeout: 60000 }, () => {
  let home, client, address, browser, page;

  before(async () => {
    home = await makeHome();
    client = run(home);
    address = await waitForAddress(home, client);
    browser = await openBrowser(home);
    page = browser.pages()[0] || (await browser.newPage());
  });

  after(async () => {
    await browser?.close();
    if (client) await stop(client);
    if (home) await removeHome(home);
  });

  test("the one-time address opens the page, which shows the live state", { timeout: 20000 }, async (t) => {
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{64}$/);
    const stray = strayRequests(page, new URL(address).origin);
    const response = await page.goto(address);
    assert.equal(response.status(), 200);
    assert.equal(new URL(page.url()).search, "", "the code is gone from the address after the trade");

    // The snapshot arrives over the event stream, not only from GetState.
    const streamed = await page.evaluate(() => new Promise((resolve) => window.mirtal.on("state", resolve)));
    assert.equal(typeof streamed, "object");
    assert.equal(streamed.version, "0.6.12");
    assert.ok(["idle", "connecting", "connected", "error"].includes(streamed.phase));

    // Ready and signed out: the sign-in screen, drawn from the page's own files alone.
    await page.waitForSelector("#screen-auth:not([hidden])");
    assert.deepEqual(await page.$$eval("main.screen:not([hidden])", (shown) => shown.map((s) => s.id)), ["screen-auth"]);
    await page.waitForLoadState("load");
    assert.deepEqual(stray, []);
    await shoot(page, "live-sign-in", t);
  });

  test("bound methods are async functions returning the back end's result", { timeout: 20000 }, async () => {
    const state = await page.evaluate(() => window.mirtal.app.GetState());
    assert.equal(state.version, "0.6.12");
    const refused = await page.evaluate(() =>
      window.mirtal.app.GetState("unexpected").then(
        () => "resolved",
        (err) => err.message,
      ),
    );
    assert.equal(refused, "expected 0 argument(s)");
  });

  test("the clipboard write lands in the browser's clipboard", { timeout: 20000 }, async () => {
    const origin = new URL(address).origin;
    await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    assert.equal(await page.evaluate(() => window.mirtal.clipboard.write("ссылка https://example.test/pay")), true);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "ссылка https://example.test/pay");
  });

  test("nobody else can drive the bridge", { timeout: 20000 }, async (t) => {
    const stranger = await request.newContext();
    try {
      assert.equal((await stranger.get(address, { maxRedirects: 0 })).status(), 403, "the code is spent");
      const call = await stranger.post(new URL("/bridge/call", address).href, {
        headers: { Origin: new URL(address).origin },
        data: { method: "GetState", args: [] },
      });
      assert.equal(call.status(), 403);
      assert.deepEqual(await call.json(), { error: "forbidden" });
    } finally {
      await stranger.dispose();
    }
    // The same server under another name, as a rebound DNS name would reach it: the browser
    // is told in Russian how to get a new address, and loads nothing.
    const port = new URL(address).port;
    const renamed = await browser.newPage();
    const requested = [];
    renamed.on("request", (r) => requested.push(r.url()));
    assert.equal((await renamed.goto(`http://localhost:${port}/`)).status(), 403);
    await renamed.waitForLoadState("load");
    assert.equal(await renamed.textContent("h1"), "Этот адрес уже использован или недействителен");
    assert.match(await renamed.textContent("main"), /запустите Миртал VPN ещё раз/);
    assert.deepEqual(requested, [`http://localhost:${port}/`]);
    await shoot(renamed, "live-address-refused", t);
    await renamed.close();
  });

  test("a second launch hands over to the running client and prints a new address of its page", { timeout: 20000 }, async () => {
    const second = run(home, ["--connect"]);
    const status = await second.exited;
    assert.deepEqual(status, { code: 0, signal: null }, second.output);
    assert.equal(client.exitCode, null, "the running client keeps running");

    const renewed = second.output.trim().split("\n").at(-1);
    assert.match(renewed, /^http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{64}$/, second.output);
    assert.notEqual(renewed, address);
    assert.equal((await readFile(home.env.MIRTAL_UI_URL_FILE, "utf8")).trim(), renewed, "announced as the first");
    // Each time by a browser without the session, which would open the page by itself.
    const opens = async () => {
      const stranger = await request.newContext();
      try {
        return (await stranger.get(renewed, { maxRedirects: 0 })).status();
      } finally {
        await stranger.dispose();
      }
    };
    assert.equal(await opens(), 303, "it opens the page");
    assert.equal(await opens(), 403, "once");
  });

  test("SIGTERM ends the client cleanly", { timeout: 20000 }, async () => {
    const status = await stop(client);
    assert.deepEqual(status, { code: 0, signal: null }, client.output);
    client = null;
  });
});
