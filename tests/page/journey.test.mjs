// A user's way through the page against the real back end and the fake service: a refused and
// an accepted sign-in, a server choice, a real connection in proxy mode through a v2ray node and
// its end, the pay sheet with promo codes, the notices, the device reset and the sign-out, each
// step photographed for people to look at.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { shoot } from "./lib/harness.mjs";
import { liveSuite } from "./lib/live.mjs";

const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);

// Opens the archive with Python's zipfile, which checks every member's CRC: the members in
// order with their method and size, app.json parsed, and every member's text together.
function readArchive(file) {
  const script = [
    "import json, sys, zipfile",
    "z = zipfile.ZipFile(sys.argv[1])",
    "assert z.testzip() is None",
    "members = [{'name': i.filename, 'method': i.compress_type, 'size': i.file_size} for i in z.infolist()]",
    "text = '\\n'.join(z.read(i).decode('utf-8', 'replace') for i in z.infolist())",
    "print(json.dumps({'members': members, 'app': json.loads(z.read('app.json')), 'text': text}))",
  ].join("\n");
  const run = spawnSync("python3", ["-c", script, file], { encoding: "utf8", maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}
const shown = (page, id) => page.$eval(`#${id}`, (e) => !e.hidden);
// Until the page reads `phase`; a connect runs the node's core and probes the exit twice, which
// a busy machine may take a while to do.
const phaseShown = (page, phase) =>
  page.waitForFunction((wanted) => document.getElementById("phase").textContent === wanted, phase, { timeout: 90000 });

describe("a user's way through the page", { timeout: 300000 }, () => {
  const live = liveSuite({ connecting: true });
  let page, stray, opened, browser, pickedId;
  before(() => ({ page, stray, opened, browser } = live));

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
    pickedId = id;
    await row.click();
    await page.waitForSelector(`#servers .server.is-on[data-id="${id}"]`);
    assert.equal(await page.$$eval(".server.is-on", (rows) => rows.length), 1);
    await shoot(page, "journey-3-server-picked", t);
  });

  // This client is not installed where the privileged service runs it from, so the whole-PC
  // mode cannot start, and the page offers the system proxy instead.
  test("a connect in the whole-PC mode fails here and offers the system proxy", async (t) => {
    await page.click("#power");
    await page.waitForSelector("#home-try-proxy:not([hidden])", { timeout: 90000 });
    assert.equal(await text(page, "phase"), "Ошибка подключения");
    assert.equal(await shown(page, "home-proxy-hint"), true);
    await shoot(page, "journey-4-proxy-offered", t);
  });

  test("the offer connects through the system proxy and names the VPN's exit", async (t) => {
    await page.click("#home-try-proxy");
    await phaseShown(page, "Подключено");
    assert.equal(await page.$eval("#phase", (e) => e.dataset.phase), "connected", "the exit is confirmed");
    assert.equal(await text(page, "phase-sub"), "Через системный прокси");
    assert.equal(await text(page, "exit-name"), "Выход VPN · nl-ams-1");
    assert.equal(await shown(page, "exit-location"), true);
    assert.equal(await text(page, "power-label"), "Отключить");
    assert.equal(await shown(page, "home-try-proxy"), false);
    await shoot(page, "journey-5-connected-by-proxy", t);
  });

  test("the power button disconnects", async (t) => {
    await page.click("#power");
    await phaseShown(page, "Отключено");
    assert.equal(await text(page, "power-label"), "Подключить");
    assert.equal(await shown(page, "exit-location"), false);
    assert.equal(await shown(page, "home-error"), false);
    await shoot(page, "journey-6-disconnected", t);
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
    await shoot(page, "journey-7-pay-promo", t);
    await page.click("#sheet-pay [data-close]");
  });

  test("paying on the service's payment page renews the subscription in the page", async (t) => {
    const expiry = await text(page, "sub-meta");
    await page.click("#nav-subscription");
    await page.waitForSelector("#sheet-pay[open] #tariffs .tariff.is-on");
    await page.click("#pay-go");
    await page.waitForFunction(() => !document.getElementById("sheet-pay").open);
    // The client hands the payment page to the system's browser; the user pays there.
    let address;
    while (!(address = (await opened()).find((a) => a.includes("/pay/")))) await new Promise((r) => setTimeout(r, 100));
    const payment = await browser.newPage();
    await payment.goto(address);
    await shoot(payment, "journey-8-payment-page", t);
    await payment.click("#pay");
    await payment.waitForSelector("text=Оплата прошла");
    await payment.close();
    // The page learns of the payment from the client's watch of the session, on its own.
    await page.waitForFunction((before) => document.getElementById("sub-meta").textContent !== before, expiry, { timeout: 60000 });
    assert.notEqual(await text(page, "sub-meta"), expiry);
    await shoot(page, "journey-9-paid", t);
  });

  test("opening the notices lists them and clears the badge", async (t) => {
    await page.waitForSelector("#notice-badge:not([hidden])");
    const cards = await page.$$eval("#notices .notice", (list) => list.length);
    assert.equal(cards, 0, "the list is built only when the sheet opens");
    await page.click("#open-notices");
    await page.waitForSelector("#sheet-notices[open] #notices .notice");
    await page.waitForFunction(() => document.getElementById("notice-badge").hidden);
    assert.ok((await page.$$eval("#notices .notice-date", (d) => d.map((e) => e.textContent))).every((date) => /\d{2}:\d{2}/.test(date)));
    await shoot(page, "journey-10-notices", t);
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
    await shoot(page, "journey-11-devices-reset", t);
  });

  test("a report sent from the profile reaches the service as a whole archive", async (t) => {
    // The profile is still open from the device reset.
    await page.waitForSelector("#sheet-profile[open]");
    await page.click("#profile-report");
    await page.waitForSelector("#sheet-report[open]");
    await page.fill("#report-note", "  после отключения сайты не открываются  ");
    await page.click("#report-send");
    // The client runs its fourteen diagnostic commands first, each within 25 s.
    await page.waitForSelector("#report-support:not([hidden])", { timeout: 60000 });
    await shoot(page, "journey-12-report-sent", t);
    await page.click("#sheet-report [data-close]");

    const archive = join(live.service.reports, "report-1.zip");
    assert.equal(await readFile(join(live.service.reports, "report-1.note"), "utf8"), "после отключения сайты не открываются");
    const read = readArchive(archive);
    assert.deepEqual(read.members.slice(0, 3).map((m) => m.name), ["app.json", "xray-app.log", "xray-service.log"]);
    assert.deepEqual(read.members.slice(3).map((m) => m.name).sort(), [
      "adapters.txt", "dns.txt", "interfaces.txt", "ipconfig.txt", "netstat.txt", "network-filters.txt", "ports.txt",
      "proxy.txt", "route.txt", "service.txt", "services-net.txt", "systeminfo.txt", "tasklist.txt", "winhttp.txt",
    ]);
    assert.ok(read.members.every((m) => m.method === 8), "every member is deflated");
    const app = read.app;
    assert.deepEqual(Object.keys(app), Object.keys(app).sort(), "app.json's keys are sorted");
    assert.equal(app.phase, "idle");
    assert.equal(app.server_id, pickedId);
    assert.ok(app.selected_profile && app.servers.includes(app.selected_profile), app.selected_profile);
    assert.equal(app.last_connection.mode, "proxy");
    assert.equal(app.last_connection.exit, "nl-ams-1");
    assert.equal(app.service_up, false, "no privileged service answers this client");
    // The core's access lines name the sites visited: never copied. v2ray's name no inbound,
    // so they are not counted either.
    assert.equal(read.text.includes(" accepted "), false);
    assert.deepEqual(app.xray_routes, { app: {}, service: {} });
    // Nothing of the account's secrets travels in the report.
    assert.equal(read.text.includes("demo-pass-2026"), false);
    console.log(`# report members: ${read.members.map((m) => `${m.name} ${m.size}`).join(", ")}`);
    // Back where the next step signs out.
    await page.click("#open-profile");
    await page.waitForSelector("#sheet-profile[open]");
  });

  test("signing out brings the sign-in screen back, having loaded nothing from outside", async (t) => {
    await page.click("#profile-logout");
    await page.waitForSelector("#screen-auth:not([hidden])");
    assert.equal(await page.$eval("#sheet-profile", (d) => d.open), false);
    await shoot(page, "journey-13-signed-out", t);
    assert.deepEqual(stray, []);
  });
});
