// The server list as the controller builds it: names, special modes, flags, groups, the rows
// kept across snapshots, the marks of each row and the status box.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, emit, look, openSample, sampleSuite, signedIn, states } from "./lib/harness.mjs";

const paid = { subscription: { active: true, is_trial: false } };

const rowsOf = (page) =>
  page.$$eval(".server", (rows) =>
    rows.map((row) => ({
      id: row.dataset.id,
      group: row.parentElement.id,
      mode: row.dataset.mode || "",
      name: row.querySelector(".name").textContent,
      hint: row.querySelector(".hint").textContent,
      symbol: row.querySelector("use").getAttribute("href"),
    })),
  );

describe("server list", { timeout: 120000 }, () => {
  const suite = sampleSuite();
  let context;
  before(async () => {
    context = await suite.browser.newContext();
  });
  const home = () => openSample(context, suite.harness.origin, states.home);

  test("names, modes, flags and hints of the rows", async () => {
    const page = await home();
    await emit(page, signedIn({
      session: paid,
      servers: [
        { id: "auto", name: "⚡ Автовыбор" },
        { id: "game", title: "Игровой режим 🇩🇪" },
        { id: "yt", name: "YouTube | Европа  без РЕКЛАМЫ" },
        { id: "cdn", name: "Европа · CDN", code: "cdn", region: "🇪🇺 Резерв" },
        { id: "nl", title: "🇳🇱 Амстердам", code: "xx", hint: "Быстрый" },
        { id: "de", name: "Франкфурт", flag: "🇩🇪" },
        { id: "ru", name: "Москва", code: "ru" },
        { id: "fi", name: "Хельсинки" },
        { id: "us", name: "🇺🇸" },
      ],
    }));
    assert.deepEqual(await rowsOf(page), [
      { id: "auto", group: "modes", mode: "auto", name: "⚡ Автовыбор", hint: "Подбор сервера", symbol: "#icon-mode-auto" },
      { id: "game", group: "modes", mode: "gaming", name: "Игровой режим", hint: "UDP напрямую", symbol: "#icon-mode-gaming" },
      { id: "yt", group: "modes", mode: "youtube", name: "YouTube · Европа", hint: "Видео без рекламы", symbol: "#icon-mode-youtube" },
      { id: "cdn", group: "servers", mode: "", name: "Европа · CDN", hint: "Резерв", symbol: "#flag-EU" },
      { id: "nl", group: "servers", mode: "", name: "Амстердам", hint: "Быстрый", symbol: "#flag-NL" },
      { id: "de", group: "servers", mode: "", name: "Франкфурт", hint: "", symbol: "#flag-DE" },
      { id: "ru", group: "servers", mode: "", name: "Москва", hint: "", symbol: "#flag-RU" },
      { id: "fi", group: "servers", mode: "", name: "Хельсинки", hint: "", symbol: "#flag-generic" },
      { id: "us", group: "servers", mode: "", name: "Сервер", hint: "", symbol: "#flag-generic" },
    ]);
    await page.close();
  });

  test("the groups and the Локации heading follow which kinds of rows there are", async () => {
    const page = await home();
    const groups = async () => {
      const got = await look(page, ["special-modes", "locations", "locations-title"]);
      return Object.entries(got).filter(([, v]) => v.shown).map(([k]) => k);
    };
    const cases = [
      [[{ id: "a", name: "Автовыбор" }, { id: "y", name: "Ютуб" }], ["special-modes"]],
      [[{ id: "a", name: "Автовыбор" }, { id: "nl", name: "Амстердам" }], ["special-modes", "locations", "locations-title"]],
      [[{ id: "nl", name: "Амстердам" }], ["locations"]],
      [[], []],
    ];
    for (const [servers, wanted] of cases) {
      await emit(page, signedIn({ session: paid, servers }));
      assert.deepEqual(await groups(), wanted, JSON.stringify(servers));
    }
    await page.close();
  });

  test("rows are rebuilt only when the list changes, and the focus stays on the same server", async () => {
    const page = await home();
    const servers = [{ id: "a", name: "Автовыбор" }, { id: "nl", name: "Амстердам" }, { id: "de", name: "Франкфурт" }];
    await emit(page, signedIn({ session: paid, servers, server_id: "a" }));
    await page.focus('.server[data-id="nl"]');
    await page.evaluate(() => (document.querySelector('.server[data-id="nl"]').__marked = true));

    await emit(page, signedIn({ session: paid, servers, server_id: "nl", phase: "connecting" }));
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.__marked, document.activeElement.classList.contains("is-on")]),
      [true, true],
      "the same row, updated in place, keeps the focus",
    );

    await emit(page, signedIn({ session: paid, servers: [{ id: "fi", name: "Хельсинки" }, ...servers], server_id: "nl" }));
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.dataset.id, Boolean(document.activeElement.__marked)]),
      ["nl", false],
      "a new row with the same id takes the focus",
    );
    await page.close();
  });

  test("the marks of each row: choice, disabled while connecting, online dot on the confirmed exit", async () => {
    const page = await home();
    const servers = [{ id: "a", name: "Автовыбор" }, { id: "nl", name: "Амстердам" }, { id: "de", name: "Франкфурт" }];
    const marks = () =>
      page.$$eval(".server", (rows) =>
        rows.map((r) => [r.dataset.id, r.classList.contains("is-on"), r.getAttribute("aria-pressed"), r.getAttribute("aria-disabled"), !r.querySelector(".server-online").hidden]),
      );
    await emit(page, signedIn({ session: paid, servers, server_id: "nl", connected_server_id: "de", phase: "connected", exit_check: "confirmed" }));
    assert.deepEqual(await marks(), [
      ["a", false, "false", "false", false],
      ["nl", true, "true", "false", false],
      ["de", false, "false", "false", true],
    ]);
    await emit(page, signedIn({ session: paid, servers, server_id: "nl", connected_server_id: "de", phase: "connected", exit_check: "unconfirmed" }));
    assert.deepEqual((await marks()).map((m) => m[4]), [false, false, false]);

    await emit(page, signedIn({ session: paid, servers, server_id: "nl", phase: "connecting" }));
    assert.deepEqual((await marks()).map((m) => m[3]), ["true", "true", "true"]);
    // aria-disabled is only a mark: the rows still take clicks, which the controller ignores.
    await page.click('.server[data-id="de"]', { force: true });
    await page.click('.mode-card[data-id="a"]', { force: true });
    assert.deepEqual(await callsOf(page, "SelectServer"), [], "no choice while connecting");

    await emit(page, signedIn({ session: paid, servers, server_id: "nl", phase: "idle" }));
    await page.click('.server[data-id="de"] .name');
    await page.click('.mode-card[data-id="a"]');
    assert.deepEqual(await callsOf(page, "SelectServer"), [["de"], ["a"]]);
    await page.close();
  });

  test("the status box: loading, failed with a retry, or waiting for a subscription", async () => {
    const page = await home();
    const box = async () => {
      const got = await look(page, ["servers-status", "servers-message", "servers-retry"]);
      const state = await page.$eval("#servers-status", (e) => e.dataset.state);
      return [got["servers-status"].shown, state, got["servers-message"].text, got["servers-retry"].shown];
    };
    const cases = [
      [{ session: paid }, [true, "loading", "Загружаем серверы…", false]],
      [{ session: paid, servers_error: "network" }, [true, "error", "Не удалось загрузить серверы. Нет связи с сервером. Проверьте интернет.", true]],
      [{ session: paid, servers_error: "network", servers: [{ id: "nl", name: "Амстердам" }] }, [true, "error", "Не удалось загрузить серверы. Нет связи с сервером. Проверьте интернет.", true]],
      [{ session: {} }, [true, "idle", "Серверы появятся после оплаты или пробного дня.", false]],
      [{ session: paid, servers: [{ id: "nl", name: "Амстердам" }] }, [false, "idle", "Серверы появятся после оплаты или пробного дня.", false]],
    ];
    for (const [extra, wanted] of cases) {
      await emit(page, signedIn(extra));
      assert.deepEqual(await box(), wanted, JSON.stringify(extra));
    }

    // The retry button stays disabled while its refresh runs, and comes back even if it is rejected.
    await emit(page, signedIn({ session: paid, servers_error: "network" }));
    await page.evaluate(() => window.__bridge.answer("Refresh", () => new Promise((_, fail) => (window.__failRefresh = fail))));
    await page.click("#servers-retry");
    assert.equal(await page.$eval("#servers-retry", (e) => e.disabled), true);
    await page.evaluate(() => window.__failRefresh(new Error("gone")));
    await page.waitForFunction(() => !document.getElementById("servers-retry").disabled);
    await page.close();
  });
});
