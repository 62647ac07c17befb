// The sheets driven through the scripted bridge: conflicts, pay with its promo codes, notices,
// profile with its devices, referral and refresh, and the report.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, emit, look, openSample, sampleSuite, signedIn, states } from "./lib/harness.mjs";

const paid = { subscription: { active: true, is_trial: false } };
const isOpen = (page, name) => page.$eval(`#sheet-${name}`, (d) => d.open);
const calledNames = (page) =>
  page.evaluate(() => window.__bridge.calls.map((c) => c.name).filter((n) => n !== "GetState" && !n.startsWith("on:")));

describe("sheets", { timeout: 180000 }, () => {
  const suite = sampleSuite();
  let context;
  before(async () => {
    context = await suite.browser.newContext();
  });
  const home = async (extra = {}) => {
    const page = await openSample(context, suite.harness.origin, signedIn({ session: paid, ...extra }));
    return page;
  };

  describe("conflicts", () => {
    const av = [{ label: "Kaspersky Internet Security", kind: "av" }];
    const mixed = [{ label: "Zapret", kind: "dpi" }, { label: "WireGuard", kind: "vpn" }, ...av, { label: "X", kind: "other" }];

    test("an antivirus-only list offers no unloading; a mixed one does", async () => {
      const page = await home();
      const sheet = async () => {
        const got = await look(page, ["conflicts-unload", "conflicts-anyway", "conflicts-hint", "conflicts-hide-av"]);
        const rows = await page.$$eval("#conflicts-list li", (li) => li.map((l) => [...l.children].map((c) => c.textContent)));
        return { open: await isOpen(page, "conflicts"), unload: got["conflicts-unload"].shown, anyway: got["conflicts-anyway"].text, hint: got["conflicts-hint"].text, hideAV: got["conflicts-hide-av"].shown, rows };
      };
      await emit(page, signedIn({ session: paid, conflicts: av }));
      assert.deepEqual(await sheet(), {
        open: true,
        unload: false,
        anyway: "Понятно, подключиться",
        hint: "Веб-защита антивируса может мешать VPN. Если интернет пропадёт, отключите в нём проверку HTTPS-трафика или попробуйте системный прокси.",
        hideAV: true,
        rows: [["Kaspersky Internet Security", "антивирус"]],
      });
      await emit(page, signedIn({ session: paid, conflicts: mixed }));
      assert.deepEqual(await sheet(), {
        open: true,
        unload: true,
        anyway: "Подключиться так",
        hint: "Миртал попробует остановить найденные VPN и программы обхода блокировок перед подключением.",
        hideAV: true,
        rows: [["Zapret", "обход блокировок"], ["WireGuard", "другой VPN"], ["Kaspersky Internet Security", "антивирус"], ["X", ""]],
      });
      await emit(page, signedIn({ session: paid, conflicts: [] }));
      assert.equal(await isOpen(page, "conflicts"), false);
      await page.close();
    });

    test("each snapshot clears the check box; every way out honours it first", async () => {
      const page = await home();
      await emit(page, signedIn({ session: paid, conflicts: mixed }));
      await page.check("#conflicts-hide-av-box");
      await emit(page, signedIn({ session: paid, conflicts: mixed }));
      assert.equal(await page.isChecked("#conflicts-hide-av-box"), false, "cleared by the next snapshot");

      const exits = [
        ["#conflicts-anyway", ["HideAVWarning", "ConnectIgnoringConflicts"], false],
        ["#conflicts-unload", ["HideAVWarning", "UnloadConflicts"], false],
        ["#conflicts-close", ["HideAVWarning", "DismissConflicts"], true],
        ["Escape", ["HideAVWarning", "DismissConflicts"], false],
      ];
      for (const [way, wanted, stillOpen] of exits) {
        await emit(page, signedIn({ session: paid, conflicts: mixed }));
        await page.check("#conflicts-hide-av-box");
        const before = (await calledNames(page)).length;
        if (way === "Escape") await page.keyboard.press("Escape");
        else await page.click(way);
        await page.waitForFunction((n) => window.__bridge.calls.filter((c) => !c.name.startsWith("on:") && c.name !== "GetState").length >= n + 2, before);
        assert.deepEqual((await calledNames(page)).slice(before), wanted, way);
        assert.equal(await isOpen(page, "conflicts"), stillOpen, `${way}: the sheet closes with the next snapshot, or at once`);
        await emit(page, signedIn({ session: paid }));
      }
      // Without the tick no warning is hidden.
      await emit(page, signedIn({ session: paid, conflicts: av }));
      await page.click("#conflicts-anyway");
      await page.waitForFunction(() => window.__bridge.calls.at(-1).name === "ConnectIgnoringConflicts");
      assert.equal((await callsOf(page, "HideAVWarning")).length, 4);
      await page.close();
    });
  });

  describe("pay", () => {
    const tariff = (id, days, price, base) => ({ id, days, title: `${days} дней`, price_rub: price, base_price_rub: base });
    const catalog = { tariffs: [tariff("m1", 30, 299), tariff("m3", 90, 749, 897), tariff("y1", 365, 2490, 2490)], discount_percent: 0 };
    const rowsOf = (page) =>
      page.$$eval("#tariffs .tariff", (rows) => rows.map((r) => [r.dataset.id, r.textContent, r.classList.contains("is-on")]));

    test("the default tariff is the 90-day one and a pick outlives closing the sheet", async () => {
      const page = await home();
      await page.evaluate((c) => window.__bridge.answer("Catalog", c), catalog);
      await page.click("#nav-subscription");
      await page.waitForSelector("#tariffs .tariff");
      assert.deepEqual(await rowsOf(page), [
        ["m1", "30 дней299 ₽", false],
        ["m3", "90 дней897 ₽749 ₽", true],
        ["y1", "365 дней2490 ₽", false],
      ]);
      assert.equal((await look(page, ["pay-note"]))["pay-note"].text, "Без автосписаний. СБП или карта РФ.");
      await page.click('.tariff[data-id="y1"]');
      await page.click("#sheet-pay [data-close]");
      assert.equal(await isOpen(page, "pay"), false);

      await page.click("#sub-action");
      await page.waitForSelector("#sheet-pay[open] #tariffs .tariff");
      assert.deepEqual((await rowsOf(page)).filter((r) => r[2]).map((r) => r[0]), ["y1"]);
      await page.check('input[name="method"][value="card"]');
      await page.click("#pay-go");
      await page.waitForFunction(() => !document.getElementById("sheet-pay").open);
      assert.deepEqual(await callsOf(page, "Pay"), [["y1", "card"]]);
      await page.close();
    });

    test("without a 90-day tariff the first is picked; a refused payment keeps the sheet with its message", async () => {
      const page = await home();
      await page.evaluate(() => {
        window.__bridge.answer("Catalog", { tariffs: [{ id: "a", days: 30, title: "Месяц", price_rub: 299 }, { id: "b", days: 365, title: "Год", price_rub: 2490 }], discount_percent: 20 });
        window.__bridge.answer("Pay", "payment_unavailable");
      });
      await page.click("#nav-subscription");
      await page.waitForSelector("#tariffs .tariff.is-on");
      assert.equal(await page.$eval("#tariffs .tariff.is-on", (r) => r.dataset.id), "a");
      assert.equal((await look(page, ["pay-note"]))["pay-note"].text, "Скидка 20% уже в цене. Без автосписаний.");
      await page.click("#pay-go");
      await page.waitForSelector("#pay-error:not([hidden])");
      assert.equal((await look(page, ["pay-error"]))["pay-error"].text, "Оплата сейчас недоступна. Попробуйте ещё раз.");
      assert.deepEqual(await callsOf(page, "Pay"), [["a", "sbp"]]);
      assert.equal(await isOpen(page, "pay"), true);
      assert.equal(await page.$eval("#pay-go", (b) => b.disabled), false);
      await page.close();
    });

    test("a refused promo code shows its message; an accepted one reloads the catalogue with the promo", async () => {
      const page = await home();
      await page.evaluate((c) => {
        window.__bridge.answer("Catalog", c);
        window.__bridge.answer("ApplyPromo", { error: "promo_not_found" });
      }, catalog);
      await page.click("#nav-subscription");
      await page.waitForSelector("#tariffs .tariff");

      await page.fill("#promo-code", "   ");
      await page.press("#promo-code", "Enter");
      await page.fill("#promo-code", " nope ");
      await page.click("#promo-go");
      await page.waitForSelector("#promo-note:not([hidden])");
      assert.deepEqual(await callsOf(page, "ApplyPromo"), [["nope"]], "a blank code calls nothing");
      assert.deepEqual(
        await page.$eval("#promo-note", (e) => [e.textContent, e.classList.contains("error")]),
        ["Такого промокода нет.", true],
      );

      await page.evaluate((c) => {
        window.__bridge.answer("ApplyPromo", {});
        window.__bridge.answer("Catalog", { ...c, discount_percent: 10, promo: { code: "WINTER", label: "−10% на первый платёж" } });
      }, catalog);
      await page.fill("#promo-code", "winter");
      await page.click("#promo-go");
      await page.waitForFunction(() => document.getElementById("promo-note").classList.contains("promo-ok"));
      assert.deepEqual(
        await page.$eval("#promo-note", (e) => [e.textContent, e.hidden, e.classList.contains("promo-ok"), document.getElementById("promo-code").value]),
        ["Промокод WINTER: −10% на первый платёж", false, true, ""],
      );
      assert.equal((await callsOf(page, "Catalog")).length, 2);
      assert.equal((await look(page, ["pay-note"]))["pay-note"].text, "Скидка 10% уже в цене. Без автосписаний.");
      await page.close();
    });
  });

  test("notices: cards from the current notices, or a muted line; opening marks them read", async () => {
    const page = await home({
      unread: 2,
      notices: [
        { id: 2, kind: "promo", title: "Скидка", body: "До воскресенья.", created_at: "2027-01-10T09:30:00Z", url: "https://mirtalvpn.com/promo" },
        { id: 1, body: "Вышла версия.", created_at: "not a date" },
      ],
    });
    await page.click("#open-notices");
    assert.equal(await isOpen(page, "notices"), true);
    const cards = await page.$$eval("#notices .notice", (list) =>
      list.map((n) => [n.className, n.querySelector(".notice-title").textContent, n.querySelector(".notice-body").textContent, n.querySelector(".notice-date").textContent, n.querySelector("button")?.textContent ?? null]),
    );
    assert.equal(cards.length, 2);
    assert.deepEqual(cards[0].slice(0, 3), ["notice notice-promo", "Скидка", "До воскресенья."]);
    assert.match(cards[0][3], /^10 января/);
    assert.equal(cards[0][4], "Открыть");
    assert.deepEqual(cards[1], ["notice notice-news", "Миртал VPN", "Вышла версия.", "", null]);
    await page.click("#notices .notice button");
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "OpenURL"));
    assert.deepEqual(await callsOf(page, "OpenURL"), [["https://mirtalvpn.com/promo"]]);
    assert.equal((await callsOf(page, "MarkNoticesRead")).length, 1);

    await page.keyboard.press("Escape");
    await emit(page, signedIn({ session: paid }));
    await page.click("#open-notices");
    assert.deepEqual(await page.$$eval("#notices > *", (l) => l.map((e) => e.textContent)), ["Здесь будут новости, акции и важные сообщения от Миртала."]);
    await page.close();
  });

  describe("profile", () => {
    const devicesOf = async (page) => {
      const got = await look(page, ["devices-meta"]);
      return {
        meta: got["devices-meta"].text,
        rows: await page.$$eval("#devices-list li", (l) => l.map((e) => e.textContent)),
        reset: await page.$eval("#devices-reset", (b) => !b.disabled),
      };
    };
    const openProfile = async (page) => {
      const before = (await callsOf(page, "Devices")).length;
      await page.click("#open-profile");
      await page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.name === "Devices").length > n, before);
      await page.waitForFunction(() => window.__bridge.calls.at(-1).name === "Devices");
      await new Promise((done) => setImmediate(done));
    };

    test("the device list against its limit, and the reset button only with a subscription", async () => {
      const page = await home();
      const cases = [
        [{ devices: [{ model: "iPhone 15" }, { platform: "windows" }, {}] }, { meta: "· занято 3 из 1", rows: ["iPhone 15", "windows", "Устройство"], reset: false }],
        [{ devices: [{ label: "Ноутбук", model: "X" }], limit: 3, subscription: true }, { meta: "· занято 1 из 3", rows: ["Ноутбук"], reset: true }],
        [{ devices: [], limit: 3, subscription: { active: true, expires_at: "2027-03-01T00:00:00Z" } }, { meta: "· занято 0 из 3", rows: [], reset: true }],
        [{ devices: [], limit: 3, subscription: null }, { meta: "· занято 0 из 3", rows: [], reset: false }],
        [{ error: "no_subscription" }, { meta: "нет подписки", rows: [], reset: false }],
        [{ error: "network" }, { meta: "", rows: [], reset: false }],
      ];
      for (const [answer, wanted] of cases) {
        await page.evaluate((a) => window.__bridge.answer("Devices", a), answer);
        await openProfile(page);
        await page.waitForFunction((m) => document.getElementById("devices-meta").textContent === m, wanted.meta);
        assert.deepEqual(await devicesOf(page), wanted, JSON.stringify(answer));
        await page.click("#sheet-profile [data-close]");
      }
      await page.close();
    });

    test("resetting the devices asks first, then reloads the list or shows the refusal", async () => {
      const page = await home({ phase: "idle", error: "device_limit" });
      const answers = [];
      page.on("dialog", (dialog) => {
        answers.push(dialog.message());
        return answers.length === 1 ? dialog.dismiss() : dialog.accept();
      });
      await page.evaluate(() => window.__bridge.answer("Devices", { devices: [{ model: "PC" }], limit: 2, subscription: true }));
      await openProfile(page);
      await page.click("#sheet-profile summary:has(#devices-meta)");
      await page.waitForFunction(() => !document.getElementById("devices-reset").disabled);

      await page.click("#devices-reset");
      assert.deepEqual(await callsOf(page, "ResetDevices"), [], "a refusal does nothing");
      await page.click("#devices-reset");
      await page.waitForSelector("#devices-note:not([hidden])");
      assert.deepEqual(
        await page.$eval("#devices-note", (e) => [e.textContent, e.classList.contains("promo-ok")]),
        ["Готово. Подключитесь заново в нужных приложениях.", true],
      );
      assert.equal((await callsOf(page, "Devices")).length, 2);
      assert.equal(answers[0], "Сбросить все устройства? Все приложения отключатся от VPN, их нужно будет подключить заново.");

      await page.evaluate(() => window.__bridge.answer("ResetDevices", "reset_failed"));
      await page.click("#devices-reset");
      await page.waitForFunction(() => document.getElementById("devices-note").classList.contains("error"));
      assert.equal((await look(page, ["devices-note"]))["devices-note"].text, "Сброс не прошёл. Попробуйте через минуту или напишите в поддержку.");

      // From the home screen the refusal lands on the error line.
      await page.click("#sheet-profile [data-close]");
      await page.click("#home-devices-reset");
      await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.name === "ResetDevices").length === 3);
      await page.waitForFunction(() => document.getElementById("home-error").textContent.startsWith("Сброс не прошёл"));
      await page.close();
    });

    test("profile texts, the referral copy and the subscription refresh", async () => {
      const user = { name: "Анна", telegram_id: 42 };
      const referral = { link: "https://mirtalvpn.com/r/anna", percent: 20, min_withdraw_rub: 1000 };
      const page = await home({ version: "0.6.12", session: { ...paid, user, referral } });
      const got = await look(page, ["profile-name", "profile-login", "profile-version", "referral-terms", "referral-withdrawal", "nav-referral", "profile-referral"]);
      assert.deepEqual(
        Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v.shown ? v.text.trim() : null])),
        {
          "profile-name": "Анна",
          "profile-login": "Telegram",
          "profile-version": "Версия 0.6.12",
          "referral-terms": "Получайте 20% с оплат друзей, зарегистрировавшихся по вашей ссылке.",
          "referral-withdrawal": "Вывод через Telegram-бота от 1\u00a0000 ₽.",
          "nav-referral": "Пригласить",
          "profile-referral": got["profile-referral"].text.trim(),
        },
      );
      await emit(page, signedIn({ session: { ...paid, user: {}, referral: { link: 7, percent: 0 } } }));
      const plain = await look(page, ["profile-name", "profile-login", "nav-referral", "profile-referral"]);
      assert.deepEqual(
        [plain["profile-name"].text, plain["profile-login"].text, plain["nav-referral"].shown, plain["profile-referral"].shown],
        ["Аккаунт Миртал VPN", "", false, false],
      );

      // The referral item unfolds from the navigation; a failed copy selects the link instead.
      await emit(page, signedIn({ session: { ...paid, user, referral } }));
      await page.evaluate(() => window.__bridge.answer("Devices", { error: "network" }));
      await page.click("#nav-referral");
      assert.equal(await page.$eval("#profile-referral", (d) => d.open), true);
      const status = () => page.$eval("#referral-copy-status", (e) => e.textContent);
      await page.evaluate(() => window.__bridge.answer("clipboard.write", () => Promise.reject(new Error("denied"))));
      await page.click("#referral-copy");
      await page.waitForFunction(() => document.getElementById("referral-copy-status").textContent !== "");
      assert.equal(await status(), "Скопируйте выделенную ссылку вручную");
      assert.deepEqual(
        await page.evaluate(() => [document.activeElement.id, window.getSelection().toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)]),
        ["referral-link", referral.link],
      );
      await page.evaluate(() => window.__bridge.answer("clipboard.write", true));
      await page.click("#referral-copy");
      await page.waitForFunction(() => document.getElementById("referral-copy-status").textContent === "Ссылка скопирована");
      // A new link arriving during the write: the status speaks of neither.
      await page.evaluate((s) => window.__bridge.answer("clipboard.write", () => (window.__bridge.emit(s), true)), signedIn({ session: { ...paid, user, referral: { ...referral, link: "https://mirtalvpn.com/r/new" } } }));
      await page.click("#referral-copy");
      await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.name === "clipboard.write").length === 3);
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      assert.deepEqual([await status(), await page.$eval("#referral-link", (e) => e.value)], ["", "https://mirtalvpn.com/r/new"]);

      // Refresh: done, then the sheet closes; a failure shows its message.
      await page.evaluate(() => window.__bridge.answer("Refresh", "network"));
      await page.click("#profile-refresh");
      await page.waitForSelector("#profile-error:not([hidden])");
      assert.equal((await look(page, ["profile-error", "profile-refresh"]))["profile-error"].text, "Нет связи с сервером. Проверьте интернет.");
      await page.waitForFunction(() => !document.getElementById("profile-refresh").disabled);
      assert.equal(await page.$eval("#profile-refresh", (b) => b.textContent), "Обновить подписку");
      await page.evaluate(() => window.__bridge.answer("Refresh", ""));
      await page.click("#profile-refresh");
      await page.waitForFunction(() => document.getElementById("profile-refresh").textContent === "Готово ✓");
      await page.waitForFunction(() => !document.getElementById("sheet-profile").open);
      assert.deepEqual(await page.$eval("#profile-refresh", (b) => [b.textContent, b.disabled]), ["Обновить подписку", false]);

      await page.click("#open-profile");
      await page.click("#profile-logout");
      await page.waitForFunction(() => window.__bridge.calls.at(-1).name === "Logout");
      assert.equal(await isOpen(page, "profile"), false);
      await page.close();
    });
  });

  test("report: in flight across closing, then success or the failure message", async () => {
    const page = await home({ phase: "error", error: "no_traffic" });
    await page.evaluate(() => window.__bridge.answer("SendReport", () => new Promise((done) => (window.__finishReport = done))));
    await page.click("#home-report");
    await page.fill("#report-note", "  сайты не открываются  ");
    await page.click("#report-send");
    assert.deepEqual(
      await page.$eval("#report-status", (e) => [e.textContent, e.classList.contains("muted"), document.getElementById("report-send").disabled]),
      ["Собираем сведения о сети, это до 30 секунд…", true, true],
    );
    await page.click("#sheet-report [data-close]");
    await page.click("#home-report");
    assert.equal(await page.$eval("#report-send", (b) => b.disabled), true, "reopening keeps the upload's controls");
    await page.evaluate(() => window.__finishReport(""));
    await page.waitForSelector("#report-support:not([hidden])");
    const done = await look(page, ["report-status", "report-send"]);
    assert.equal(done["report-status"].text, "Отчёт отправлен. Напишите нам в Telegram, чтобы мы могли ответить. Укажите, что вы уже отправили отчёт из приложения.");
    assert.equal(done["report-send"].shown, false);
    assert.equal(await page.$eval("#report-note", (e) => e.value), "");
    assert.deepEqual(await callsOf(page, "SendReport"), [["сайты не открываются"]]);
    await page.click("#report-support");
    await page.waitForFunction(() => window.__bridge.calls.at(-1).name === "OpenSupport");

    // Reopened after success the sheet starts afresh; a rejected upload counts as report_failed.
    await page.click("#sheet-report [data-close]");
    await page.click("#home-report");
    const fresh = await look(page, ["report-status", "report-send", "report-support"]);
    assert.deepEqual([fresh["report-status"].shown, fresh["report-send"].shown, fresh["report-support"].shown], [false, true, false]);
    await page.evaluate(() => window.__bridge.answer("SendReport", () => Promise.reject(new Error("gone"))));
    await page.click("#report-send");
    await page.waitForFunction(() => document.getElementById("report-status").classList.contains("error"));
    assert.equal((await look(page, ["report-status"]))["report-status"].text, "Не удалось собрать отчёт.");
    assert.equal(await page.$eval("#report-send", (b) => b.disabled), false);
    await page.close();
  });
});
