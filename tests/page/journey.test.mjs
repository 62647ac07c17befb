// A user's way through the page against the real back end and the fake service: a refused and
// an accepted sign-in, a server choice, the pay sheet with promo codes, the notices, the device
// reset and the sign-out, each step photographed for people to look at.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { shoot } from "./lib/harness.mjs";
import { liveSuite } from "./lib/live.mjs";

const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);

describe("a user's way through the page", { timeout: 180000 }, () => {
  const live = liveSuite();
  let page, stray;
  before(() => ({ page, stray } = live));

  test("a wrong password shows its Russian message", async (t) => {
    await page.fill("#auth-login", "demo@example.com");
    await page.fill("#auth-password", "wrong-password");
    await page.click("#auth-submit");
    await page.waitForSelector("#auth-error:not([hidden])");
    assert.equal(await text(page, "auth-error"), "Неверная почта или пароль.");
    await shoot(page, "journey-1-wrong-password", t);
  });

  test("the demo account signs in and sees its subscription and servers", async (t) => {
    await page.fill("#auth-password", "demo-pass-2026");
    await page.click("#auth-submit");
    await page.waitForSelector("#screen-home:not([hidden])");
    await page.waitForSelector("#servers .server");
    assert.equal(await text(page, "sub-title"), "3 месяца");
    assert.match(await text(page, "sub-remaining"), /^Осталось \d+ дн/);
    assert.equal(await text(page, "power-label"), "Подключить");
    assert.equal(await page.$eval("#servers-status", (e) => e.hidden), true);
    await shoot(page, "journey-2-home", t);
  });

  test("a server picked from the list becomes the chosen one", async (t) => {
    const row = await page.$("#servers .server:not(.is-on)");
    const id = await row.getAttribute("data-id");
    await row.click();
    await page.waitForSelector(`#servers .server.is-on[data-id="${id}"]`);
    assert.equal(await page.$$eval(".server.is-on", (rows) => rows.length), 1);
    await shoot(page, "journey-3-server-picked", t);
  });

  test("the pay sheet lists the tariffs and takes a promo code", async (t) => {
    await page.click("#nav-subscription");
    await page.waitForSelector("#sheet-pay[open] #tariffs .tariff.is-on");
    await page.fill("#promo-code", "NOPE");
    await page.click("#promo-go");
    await page.waitForSelector("#promo-note.error:not([hidden])");
    assert.equal(await text(page, "promo-note"), "Такого промокода нет.");

    await page.fill("#promo-code", "WELCOME10");
    await page.click("#promo-go");
    await page.waitForSelector("#promo-note.promo-ok:not([hidden])");
    assert.equal(await text(page, "promo-note"), "Промокод WELCOME10: Скидка 10% для новых");
    assert.equal(await text(page, "pay-note"), "Скидка 10% уже в цене. Без автосписаний.");
    assert.ok(await page.$("#tariffs .tariff.is-on"), "the pick survives the reload");
    await shoot(page, "journey-4-pay-promo", t);
    await page.click("#sheet-pay [data-close]");
  });

  test("opening the notices lists them and clears the badge", async (t) => {
    await page.waitForSelector("#notice-badge:not([hidden])");
    const cards = await page.$$eval("#notices .notice", (list) => list.length);
    assert.equal(cards, 0, "the list is built only when the sheet opens");
    await page.click("#open-notices");
    await page.waitForSelector("#sheet-notices[open] #notices .notice");
    await page.waitForFunction(() => document.getElementById("notice-badge").hidden);
    assert.ok((await page.$$eval("#notices .notice-date", (d) => d.map((e) => e.textContent))).every((date) => /\d{2}:\d{2}/.test(date)));
    await shoot(page, "journey-5-notices", t);
    await page.keyboard.press("Escape");
  });

  test("the profile lists the devices and resets them after a confirmation", async (t) => {
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#open-profile");
    await page.click("#sheet-profile summary:has(#devices-meta)");
    await page.waitForFunction(() => /^· занято \d+ из \d+$/.test(document.getElementById("devices-meta").textContent));
    await page.waitForSelector("#devices-reset:not([disabled])");
    await page.click("#devices-reset");
    await page.waitForSelector("#devices-note.promo-ok:not([hidden])");
    assert.equal(await text(page, "devices-note"), "Готово. Подключитесь заново в нужных приложениях.");
    assert.equal(await text(page, "profile-name"), "Демо");
    await shoot(page, "journey-6-devices-reset", t);
  });

  test("signing out brings the sign-in screen back, having loaded nothing from outside", async (t) => {
    await page.click("#profile-logout");
    await page.waitForSelector("#screen-auth:not([hidden])");
    assert.equal(await page.$eval("#sheet-profile", (d) => d.open), false);
    await shoot(page, "journey-7-signed-out", t);
    assert.deepEqual(stray, []);
  });
});
