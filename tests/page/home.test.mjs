// The home screen as the controller paints it from snapshots: the connection card, the help
// block, the subscription card, the header, and the refresh on window focus.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, emit, look, openSample, sampleSuite, signedIn, states } from "./lib/harness.mjs";

const NOW = Date.parse("2027-01-10T12:00:00Z");
const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const at = (ms) => new Date(NOW + ms).toISOString();

const paid = { subscription: { active: true, is_trial: false, expires_at: at(30 * DAY), tariff_title: "3 месяца" } };
const trial = (ms, extra = {}) => ({ subscription: { active: true, is_trial: true, expires_at: at(ms), ...extra } });
const servers = [
  { id: "nl", title: "🇳🇱 Нидерланды", code: "NL" },
  { id: "de", name: "Германия", code: "DE" },
];

describe("home screen", { timeout: 120000 }, () => {
  const suite = sampleSuite();
  let context;
  before(async () => {
    context = await suite.browser.newContext();
  });

  // A page on the home screen whose clock stands at NOW.
  async function home() {
    const page = await openSample(context, suite.harness.origin, states.home);
    await page.clock.setFixedTime(NOW);
    return page;
  }

  test("phase texts, the phase mark and the power label follow the snapshot", async () => {
    const page = await home();
    const base = { session: paid, servers, server_id: "nl", exit_check: "confirmed" };
    const exit = { mirtal: { exit: "Амстердам" } };
    // snapshot, phase, phase-sub, data-phase, power-label
    const cases = [
      [{ phase: "connected" }, "Подключено", "Нидерланды", "connected", "Отключить"],
      [{ phase: "connected", exit }, "Подключено", "", "connected", "Отключить"],
      [{ phase: "connected", via: "proxy" }, "Подключено", "Нидерланды · через прокси", "connected", "Отключить"],
      [{ phase: "connected", via: "proxy", exit }, "Подключено", "Через системный прокси", "connected", "Отключить"],
      [{ phase: "connected", via: "proxy", server_id: "gone" }, "Подключено", "Через системный прокси", "connected", "Отключить"],
      [{ phase: "connected", exit_check: "direct", exit }, "Туннель запущен", "Выход через VPN не подтверждён", "unconfirmed", "Отключить"],
      [{ phase: "connecting", via: "proxy" }, "Подключение…", "Пробуем через системный прокси…", "connecting", "Отменить"],
      [{ phase: "connecting" }, "Подключение…", "Нидерланды", "connecting", "Отменить"],
      [{ phase: "connecting", server_id: "gone" }, "Подключение…", "", "connecting", "Отменить"],
      [{ phase: "error" }, "Ошибка подключения", "Нидерланды", "error", "Подключить"],
      [{ phase: "error", session: {} }, "Ошибка подключения", "Нужна подписка или пробный день", "error", "Выбрать тариф"],
      [{ phase: "idle" }, "Отключено", "Нидерланды", "idle", "Подключить"],
      [{ phase: undefined }, "Отключено", "Нидерланды", "idle", "Подключить"],
      [{ phase: "idle", session: {} }, "Отключено", "Нужна подписка или пробный день", "idle", "Выбрать тариф"],
      [{ phase: "idle", unloading_conflicts: true }, "Отключено", "Нидерланды", "idle", "Выгружаем…"],
    ];
    for (const [extra, phase, sub, mark, power] of cases) {
      await emit(page, signedIn({ ...base, ...extra }));
      const got = await page.evaluate(() => ({
        phase: document.getElementById("phase").textContent,
        sub: document.getElementById("phase-sub").textContent,
        mark: [document.getElementById("phase").dataset.phase, document.getElementById("connection-card").dataset.phase],
        power: document.getElementById("power-label").textContent,
        disabled: document.getElementById("power").disabled,
      }));
      assert.deepEqual(got, { phase, sub, mark: [mark, mark], power, disabled: Boolean(extra.unloading_conflicts) }, JSON.stringify(extra));
    }
    await emit(page, signedIn({ ...base, phase: "connected", exit }));
    assert.deepEqual((await look(page, ["exit-location", "exit-name"]))["exit-name"], { text: "Выход VPN · Амстердам", shown: true });
    await page.close();
  });

  test("error codes become Russian messages, with the fall-backs for core_ and unknown codes", async () => {
    const page = await home();
    const cases = [
      ["core_failed", "Не удалось запустить VPN. Перезапустите приложение от имени администратора."],
      ["core_start", "Не удалось запустить VPN. Перезапустите приложение от имени администратора."],
      ["core_timeout", "VPN не успел запуститься. Попробуйте ещё раз."],
      ["bad_config", "Не получилось. Попробуйте ещё раз."],
      ["constructor", "Не получилось. Попробуйте ещё раз."],
      ["no_traffic", "Интернет через VPN не идёт. Попробуйте другой сервер или напишите в поддержку."],
    ];
    for (const [error, message] of cases) {
      await emit(page, signedIn({ session: paid, phase: "error", error }));
      assert.deepEqual((await look(page, ["home-error"]))["home-error"], { text: message, shown: true }, error);
    }
    // The web site in three messages comes from the snapshot, with a fall-back.
    await emit(page, signedIn({ session: paid, phase: "error", error: "service_location" }));
    assert.match((await look(page, ["home-error"]))["home-error"].text, /установщик Миртал VPN с mirtalvpn\.com\./);
    await emit(page, signedIn({ session: paid, phase: "error", error: "service_location", site: "example.test" }));
    assert.match((await look(page, ["home-error"]))["home-error"].text, /установщик Миртал VPN с example\.test\./);
    await page.close();
  });

  test("the help block: error line, blocking programs, protection hints, report, support and proxy offer", async () => {
    const page = await home();
    const ids = [
      "home-error", "home-conflict-hint", "home-antivirus-hint", "home-drweb-hint", "home-try-proxy",
      "home-try-tun", "home-proxy-hint", "home-devices-reset", "home-report", "home-support",
    ];
    const shownOf = async () => Object.entries(await look(page, ids)).filter(([, v]) => v.shown).map(([k]) => k);
    const cases = [
      [{ phase: "idle" }, []],
      [{ phase: "error", error: "no_traffic", offer_proxy: true }, ["home-error", "home-try-proxy", "home-proxy-hint", "home-report", "home-support"]],
      [{ phase: "connected", via: "proxy", exit_check: "confirmed" }, ["home-try-tun", "home-proxy-hint"]],
      [{ phase: "connected", via: "proxy", exit_check: "confirmed", unloading_conflicts: true }, []],
      [{ phase: "idle", error: "unload_failed", blocking_apps: ["Zapret"] }, ["home-error", "home-conflict-hint", "home-report", "home-support"]],
      [{ phase: "error", error: "tun_no_traffic", antivirus_hints: ["Dr.Web", "ESET"] }, ["home-error", "home-antivirus-hint", "home-drweb-hint", "home-report", "home-support"]],
      [{ phase: "idle", antivirus_hints: ["ESET"] }, []],
      [{ phase: "idle", error: "device_limit" }, ["home-error", "home-devices-reset", "home-support"]],
      [{ phase: "idle", servers_error: "network" }, ["home-support"]],
    ];
    for (const [extra, wanted] of cases) {
      await emit(page, signedIn({ session: paid, ...extra }));
      assert.deepEqual(await shownOf(), wanted, JSON.stringify(extra));
    }
    await emit(page, signedIn({ session: paid, phase: "error", error: "no_traffic", blocking_apps: ["Zapret", "GoodbyeDPI"] }));
    assert.equal(
      (await look(page, ["home-conflict-hint"]))["home-conflict-hint"].text,
      "Всё ещё запущено: Zapret, GoodbyeDPI. Нажмите «Подключить», затем «Выгрузить и подключиться».",
    );
    await emit(page, signedIn({ session: paid, phase: "idle", error: "unload_failed", blocking_apps: ["Zapret"] }));
    assert.equal((await look(page, ["home-conflict-hint"]))["home-conflict-hint"].text, "Всё ещё запущено: Zapret.");
    await emit(page, signedIn({ session: paid, phase: "error", error: "x", antivirus_hints: ["Dr.Web", "ESET", "Avast"] }));
    assert.equal(
      (await look(page, ["home-antivirus-hint"]))["home-antivirus-hint"].text,
      "Обнаружена защита: ESET, Avast. Проверьте журнал блокировок и правила исходящих соединений для MirtalVPN.exe и xray.exe.",
    );
    await page.close();
  });

  test("remaining time and the end of a trial on the subscription card", async () => {
    const page = await home();
    const card = async () => {
      const got = await look(page, ["sub-active", "sub-title", "sub-remaining", "sub-action"]);
      const highlighted = await page.$eval("#sub-card", (e) => e.classList.contains("sub-highlight"));
      return { title: got["sub-title"].text, remaining: got["sub-remaining"].shown ? got["sub-remaining"].text : null, action: got["sub-action"].text, highlighted };
    };
    const remaining = [
      [DAY - 1, "Осталось меньше дня"],
      [DAY, "Осталось 1 день"],
      [DAY + 1, "Осталось 2 дня"],
      [5 * DAY, "Осталось 5 дней"],
    ];
    for (const [ms, text] of remaining) {
      await emit(page, signedIn({ session: { subscription: { ...paid.subscription, expires_at: at(ms) } } }));
      assert.equal((await card()).remaining, text, `${ms} ms left`);
    }
    const cases = [
      ["trial with 5 h left", { session: trial(5 * HOUR) }, { title: "Пробный доступ заканчивается", remaining: "Осталось меньше дня", action: "Тарифы", highlighted: true }],
      ["trial with 7 h left", { session: trial(7 * HOUR) }, { title: "Пробный доступ", remaining: "Осталось меньше дня", action: "Тарифы", highlighted: false }],
      ["trial with 7 h left, window of 8 h", { session: { ...trial(7 * HOUR), trial_purchase_window_hours: 8 } }, { title: "Пробный доступ заканчивается", remaining: "Осталось меньше дня", action: "Тарифы", highlighted: true }],
      ["paid", { session: paid }, { title: "3 месяца", remaining: "Осталось 30 дней", action: "Продлить", highlighted: false }],
      ["trial past its end", { session: trial(-1) }, { title: "✦ Пробный доступ завершился", remaining: null, action: "Выбрать тариф", highlighted: true }],
      ["trial traffic spent while active", { session: trial(DAY, { traffic_limit_bytes: 100, traffic_used_bytes: 100 }) }, { title: "✦ Пробный трафик израсходован", remaining: null, action: "Выбрать тариф", highlighted: true }],
      ["offer after a trial", { session: { subscription: { active: false, is_trial: true }, trial_end_reason: "expired", retention_offer: { percent: 30, expires_at: at(DAY) } } }, { title: "✦ Пробный доступ завершился", remaining: null, action: "Выбрать тариф", highlighted: true }],
      ["offer alone", { session: { retention_offer: { percent: 30, expires_at: at(DAY) } } }, { title: "Скидка 30% на подписку", remaining: null, action: "Тарифы", highlighted: true }],
      ["offer run out", { session: { retention_offer: { percent: 30, expires_at: at(-1) } } }, { title: "Нет активной подписки", remaining: null, action: "Купить", highlighted: false }],
      ["trial available", { session: { trial_available: true } }, { title: "Пробный день бесплатно", remaining: null, action: "Попробовать", highlighted: false }],
    ];
    for (const [name, extra, wanted] of cases) {
      await emit(page, signedIn(extra));
      assert.deepEqual(await card(), wanted, name);
    }
    await emit(page, signedIn({ session: { subscription: { active: false, is_trial: true }, trial_end_reason: "expired", retention_offer: { percent: 30, expires_at: at(DAY) } } }));
    assert.equal((await look(page, ["sub-meta"]))["sub-meta"].text, "Продолжайте с Мирталом со скидкой 30%");
    await emit(page, signedIn({ session: { trial_needs_oauth: true } }));
    assert.equal((await look(page, ["sub-meta"]))["sub-meta"].text, "Пробный день — при входе через браузер");
    await page.close();
  });

  test("a trial whose traffic is spent hides the limit error and its power button opens the pay sheet", async () => {
    const page = await home();
    const session = trial(DAY, { traffic_limit_bytes: 100, traffic_used_bytes: 100 });
    await emit(page, signedIn({ session, servers, server_id: "nl", phase: "error", error: "device_limit" }));
    const got = await look(page, ["power-label", "home-error", "home-devices-reset", "sub-active"]);
    assert.equal(got["power-label"].text, "Выбрать тариф");
    assert.equal(got["home-error"].shown, false);
    assert.equal(got["home-devices-reset"].shown, false);
    assert.equal(got["sub-active"].shown, false);
    await page.click("#power");
    await page.waitForSelector("#sheet-pay[open]");
    assert.deepEqual(await callsOf(page, "Connect"), []);
    assert.equal((await callsOf(page, "Catalog")).length, 1);
    await page.close();
  });

  test("the power button disconnects, connects or sends to the tariffs", async () => {
    const page = await home();
    const cases = [
      [{ phase: "connected", session: paid }, "Disconnect"],
      [{ phase: "connecting", session: paid }, "Disconnect"],
      [{ phase: "idle", session: paid }, "Connect"],
      [{ phase: "error", session: paid }, "Connect"],
    ];
    for (const [extra, method] of cases) {
      await emit(page, signedIn(extra));
      const before = (await callsOf(page, method)).length;
      await page.click("#power");
      await page.waitForFunction(([m, n]) => window.__bridge.calls.filter((c) => c.name === m).length > n, [method, before]);
    }
    await page.close();
  });

  test("the notice badge and the update banner", async () => {
    const page = await home();
    for (const [unread, shown, text] of [[0, false, "0"], [9, true, "9"], [10, true, "9+"], [undefined, false, "0"]]) {
      await emit(page, signedIn({ unread }));
      assert.deepEqual((await look(page, ["notice-badge"]))["notice-badge"], { text, shown }, `unread ${unread}`);
    }
    const banner = async () => {
      const got = await look(page, ["update", "update-text", "update-detail", "update-open"]);
      return [got.update.shown, got["update-text"].text, got["update-detail"].text, got["update-open"].shown ? got["update-open"].text : null];
    };
    await emit(page, signedIn({ update: null }));
    assert.equal((await banner())[0], false);
    await emit(page, signedIn({ update: { version_name: "0.6.13" } }));
    assert.deepEqual(await banner(), [true, "Доступен Миртал VPN 0.6.13", "Скачиваем обновление…", null]);
    await emit(page, signedIn({ update: { version_name: "0.6.13", ready: true } }));
    assert.deepEqual(await banner(), [true, "Доступен Миртал VPN 0.6.13", "Обновление готово. Приложение перезапустится после установки.", "Обновить сейчас"]);
    await emit(page, signedIn({ update: { version_name: "0.6.13", ready: true, setup: true } }));
    assert.deepEqual(await banner(), [true, "Доступен Миртал VPN 0.6.13", "Скачайте установщик новой версии.", "Скачать установщик"]);

    // A rejected call reads as a failed update; the button comes back either way.
    await page.evaluate(() => window.__bridge.answer("ApplyUpdate", () => Promise.reject(new Error("gone"))));
    await page.click("#update-open");
    await page.waitForSelector("#update-error:not([hidden])");
    assert.equal(
      (await look(page, ["update-error"]))["update-error"].text,
      "Не удалось установить обновление. Скачайте установщик на сайте mirtalvpn.com.",
    );
    assert.equal(await page.$eval("#update-open", (e) => e.disabled), false);
    await page.close();
  });

  test("window focus asks for a refresh at most once a minute, never for a paid subscription", async () => {
    const page = await home();
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const refreshes = async () => (await callsOf(page, "Refresh")).length;

    await emit(page, signedIn({ session: paid }));
    await focus();
    assert.equal(await refreshes(), 0, "paid and active");

    await emit(page, signedIn({ session: trial(DAY) }));
    await focus();
    assert.equal(await refreshes(), 1, "the first focus qualifies at once");
    await page.clock.setFixedTime(NOW + 59_999);
    await focus();
    assert.equal(await refreshes(), 1, "within the minute");
    await page.clock.setFixedTime(NOW + 60_000);
    await focus();
    assert.equal(await refreshes(), 2, "a minute later");

    await emit(page, states.signIn);
    await page.clock.setFixedTime(NOW + 200_000);
    await focus();
    assert.equal(await refreshes(), 2, "signed out");
    await page.close();
  });

  test("navigation moves the focus or opens its sheet and never marks itself", async () => {
    const page = await home();
    const where = () =>
      page.evaluate(() => ({
        focus: document.activeElement.id || document.activeElement.textContent.trim(),
        open: [...document.querySelectorAll("dialog[open]")].map((d) => d.id),
        advanced: document.getElementById("advanced-settings").open,
      }));
    await page.click("#nav-home");
    assert.deepEqual(await where(), { focus: "power", open: [], advanced: false });
    await page.click("#nav-servers");
    assert.deepEqual(await where(), { focus: "server-title", open: [], advanced: false });
    await page.click("#nav-settings");
    assert.deepEqual(await where(), { focus: "Расширенные настройки", open: ["sheet-profile"], advanced: true });
    await page.keyboard.press("Escape");
    await page.click("#nav-subscription");
    assert.deepEqual((await where()).open, ["sheet-pay"]);
    assert.deepEqual(
      await page.$$eval(".nav-btn[aria-current]", (b) => b.map((e) => e.id)),
      ["nav-home"],
    );
    await page.close();
  });

  test("no English code and no 'undefined' reach the page, whatever the snapshot", async () => {
    const page = await home();
    const snapshots = [
      signedIn({ session: paid, phase: "error", error: "service_failed", servers_error: "manifest_invalid", blocking_apps: ["Zapret"], antivirus_hints: ["ESET"], offer_proxy: true }),
      signedIn({ session: { subscription: { active: true } }, servers: [{ id: 1 }, {}], server_id: 1, phase: "connected", exit_check: "confirmed", exit: {}, update: { version_name: "1.0" } }),
      signedIn({ session: null, servers: null, update: null, exit: null, conflicts: null, phase: "error" }),
    ];
    for (const snapshot of snapshots) {
      await emit(page, snapshot);
      const shownText = await page.$eval("#screen-home", (e) => e.innerText);
      assert.doesNotMatch(shownText, /undefined|null|NaN|[a-z]+_[a-z]+/, JSON.stringify(snapshot));
    }
    await page.close();
  });
});
