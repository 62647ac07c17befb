// The controller's start-up order, the screen each snapshot shows, and the sign-in screen.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, emit, look, openSample, sampleSuite, states } from "./lib/harness.mjs";

const shownScreens = (page) => page.$$eval("main.screen:not([hidden])", (shown) => shown.map((s) => s.id));

describe("controller", { timeout: 60000 }, () => {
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

  test("the sign-in screen: browser wait texts by provider, the error line and the form's two modes", async () => {
    const page = await openSample(context, suite.harness.origin, states.signIn);
    const waits = [
      ["telegram", "Подтвердите вход в Telegram", "В открывшемся боте нажмите «Старт» — приложение войдёт само."],
      ["google", "Войдите через Google", "В браузере нажмите «Продолжить с Google», затем «Войти в приложение»."],
      ["yandex", "Войдите через Яндекс", "В браузере подтвердите вход в Яндекс, затем нажмите «Войти в приложение»."],
      ["site", "Подтвердите вход в браузере", "Войдите на открывшейся странице и нажмите «Войти в приложение»."],
      ["vk", "Подтвердите вход в браузере", "Войдите на открывшейся странице и нажмите «Войти в приложение»."],
    ];
    for (const [via, title, text] of waits) {
      await emit(page, { ...states.signIn, browser_login: true, login_via: via });
      const got = await look(page, ["auth-browser", "auth-wait", "wait-title", "wait-text"]);
      assert.deepEqual(
        [got["auth-browser"].shown, got["auth-wait"].shown, got["wait-title"].text, got["wait-text"].text],
        [false, true, title, text],
        via,
      );
    }
    await emit(page, { ...states.signIn, error: "invalid_credentials" });
    const failed = await look(page, ["auth-browser", "auth-wait", "auth-error"]);
    assert.deepEqual(
      [failed["auth-browser"].shown, failed["auth-wait"].shown, failed["auth-error"]],
      [true, false, { text: "Неверная почта или пароль.", shown: true }],
    );

    // Login mode: a trimmed login, the password as typed.
    await page.fill("#auth-login", "  anna@example.com ");
    await page.fill("#auth-password", " secret 1 ");
    await page.click("#auth-submit");
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "LoginPassword"));
    assert.deepEqual(await callsOf(page, "LoginPassword"), [["anna@example.com", " secret 1 "]]);

    // The mode survives a sign-out and back: it is the page's own.
    await page.click("#auth-switch");
    await emit(page, { ...states.home });
    await emit(page, { ...states.signIn });
    const form = await look(page, ["auth-name", "auth-submit", "auth-switch"]);
    assert.deepEqual(
      [form["auth-name"].shown, form["auth-submit"].text, form["auth-switch"].text],
      [true, "Создать аккаунт", "Уже есть аккаунт? Войти"],
    );
    await page.fill("#auth-name", " Анна ");
    await page.click("#auth-submit");
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "RegisterPassword"));
    assert.deepEqual(await callsOf(page, "RegisterPassword"), [["anna@example.com", " secret 1 ", "Анна"]]);
    await page.click("#auth-switch");
    assert.deepEqual(
      Object.values(await look(page, ["auth-name", "auth-submit", "auth-switch"])).map((v) => [v.shown, v.text]),
      [[false, ""], [true, "Войти"], [true, "Нет аккаунта? Создать"]],
    );

    for (const via of ["google", "yandex", "site", "telegram"]) await page.click(`#auth-browser [data-via="${via}"]`);
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "TelegramLogin"));
    assert.deepEqual(await callsOf(page, "BrowserLogin"), [["google"], ["yandex"], ["site"]]);
    await page.close();
  });

  test("a sign-in call holds the submit button until it returns", async () => {
    const page = await openSample(context, suite.harness.origin, states.signIn);
    await page.evaluate(() => window.__bridge.answer("LoginPassword", () => new Promise((done) => (window.__finishLogin = done))));
    await page.fill("#auth-login", "anna@example.com");
    await page.fill("#auth-password", "password1");
    await page.press("#auth-password", "Enter");
    await page.waitForFunction(() => document.getElementById("auth-submit").disabled);
    assert.equal(new URL(page.url()).search, "", "the browser's own submission is suppressed");
    await page.evaluate(() => window.__finishLogin(""));
    await page.waitForFunction(() => !document.getElementById("auth-submit").disabled);
    assert.equal((await callsOf(page, "LoginPassword")).length, 1);
    await page.close();
  });
});
