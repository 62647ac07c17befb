// Sample content for looking at the page before its controller paints it: the rows, texts and
// marks the controller will write, built here with the same elements and classes, so that each
// screen and sheet can be seen and measured filled. Test code only.
window.__samples = (() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const svgNS = "http://www.w3.org/2000/svg";

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function symbol(id, className, viewBox) {
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("class", className);
    if (viewBox) {
      svg.setAttribute("viewBox", viewBox);
      svg.setAttribute("preserveAspectRatio", "xMidYMid slice");
    }
    svg.setAttribute("aria-hidden", "true");
    const use = document.createElementNS(svgNS, "use");
    use.setAttribute("href", `#${id}`);
    svg.append(use);
    return svg;
  }

  function marks(row, server) {
    const online = el("span", "server-online");
    online.title = "Выход через VPN подтверждён";
    online.append(el("span", "sr-only", "Выход через VPN подтверждён"));
    online.hidden = !server.online;
    row.append(online, el("span", "server-choice"));
    row.classList.toggle("is-on", Boolean(server.on));
    row.setAttribute("aria-pressed", String(Boolean(server.on)));
  }

  function texts(server) {
    const grow = el("span", "grow");
    grow.append(el("span", "name", server.name), el("span", "hint", server.hint || ""));
    return grow;
  }

  function serverRow(server) {
    const row = el("button", "server");
    row.type = "button";
    row.dataset.id = server.id;
    const flag = el("span", "flag");
    flag.append(symbol(`flag-${server.flag}`, "", "0 0 24 16"));
    row.append(flag, texts(server));
    marks(row, server);
    return row;
  }

  function modeCard(server) {
    const card = el("button", "server mode-card");
    card.type = "button";
    card.dataset.id = server.id;
    card.dataset.mode = server.mode;
    const tile = el("span", "mode-icon");
    tile.append(symbol(`icon-mode-${server.mode}`, "icon"));
    card.append(tile, texts(server));
    marks(card, server);
    return card;
  }

  const modes = [
    { id: "auto", mode: "auto", name: "Автовыбор", hint: "Подбор сервера" },
    { id: "game", mode: "gaming", name: "Игровой режим", hint: "UDP напрямую" },
    { id: "yt", mode: "youtube", name: "YouTube", hint: "Видео без рекламы" },
  ];
  const locations = [
    { id: "nl-1", flag: "NL", name: "Нидерланды · Амстердам", hint: "Быстрый, для работы и видео" },
    { id: "de-1", flag: "DE", name: "Германия · Франкфурт", hint: "" },
    { id: "eu-cdn", flag: "EU", name: "Европа · CDN", hint: "Резервный вход" },
    { id: "ru-1", flag: "RU", name: "Россия · Москва", hint: "Для российских сервисов" },
    { id: "x-1", flag: "generic", name: "Финляндия · Хельсинки", hint: "" },
    { id: "nl-2", flag: "NL", name: "Нидерланды · Роттердам", hint: "" },
  ];

  const phases = {
    idle: { phase: "Отключено", sub: "Нидерланды · Амстердам", power: "Подключить" },
    connecting: { phase: "Подключение…", sub: "Нидерланды · Амстердам", power: "Отменить" },
    connected: { phase: "Подключено", sub: "", power: "Отключить", exit: "Нидерланды" },
    unconfirmed: { phase: "Туннель запущен", sub: "Выход через VPN не подтверждён", power: "Отключить" },
    error: { phase: "Ошибка подключения", sub: "Нидерланды · Амстердам", power: "Подключить" },
  };

  // Texts the controller writes into the help block; its other children keep the document's.
  const helpTexts = {
    "home-error": "Интернет через VPN не идёт. Попробуйте другой сервер или напишите в поддержку.",
    "home-conflict-hint": "Всё ещё запущено: Zapret. Нажмите «Подключить», затем «Выгрузить и подключиться».",
  };
  const helpShown = ["home-error", "home-conflict-hint", "home-drweb-hint", "home-try-proxy", "home-proxy-hint", "home-report", "home-support"];

  // Fills the home screen; phase is one of the keys of phases, withHelp shows the help block.
  function fillHome({ phase = "idle", withHelp = phase === "error", withUpdate = false, serverCount } = {}) {
    const look = phases[phase];
    const connected = phase === "connected";
    $("connection-card").dataset.phase = phase;
    $("phase").dataset.phase = phase;
    $("phase").textContent = look.phase;
    $("phase-sub").textContent = look.sub;
    $("power-label").textContent = look.power;
    $("exit-location").hidden = !look.exit;
    $("exit-name").textContent = look.exit ? `Выход VPN · ${look.exit}` : "";
    $("first-connect-hint").hidden = phase !== "idle";
    for (const line of $("connection-help").children) {
      if (helpTexts[line.id]) line.textContent = helpTexts[line.id];
      line.hidden = !(withHelp && helpShown.includes(line.id));
    }

    $("sub-active").hidden = false;
    $("sub-title").textContent = "Подписка на 3 месяца";
    $("sub-meta").textContent = "До 12 марта 2027 г. в 18:40";
    $("sub-remaining").textContent = "Осталось 87 дней";
    $("sub-remaining").hidden = false;
    $("sub-action").textContent = "Продлить";

    $("notice-badge").textContent = "3";
    $("notice-badge").hidden = false;
    $("nav-referral").hidden = false;
    $("update").hidden = !withUpdate;
    $("update-text").textContent = "Доступен Миртал VPN 0.6.13";
    $("update-detail").textContent = "Обновление готово. Приложение перезапустится после установки.";
    $("update-open").hidden = !withUpdate;

    const rows = serverCount ? manyLocations(serverCount) : locations;
    $("modes").replaceChildren(...modes.map((m) => modeCard({ ...m, on: m.id === "auto", online: connected && m.id === "auto" })));
    $("servers").replaceChildren(...rows.map((s) => serverRow({ ...s, on: false })));
    for (const row of document.querySelectorAll(".server")) {
      row.setAttribute("aria-disabled", String(phase === "connecting"));
    }
    $("special-modes").hidden = false;
    $("locations").hidden = false;
    $("locations-title").hidden = false;
    $("servers-status").hidden = true;
  }

  function manyLocations(count) {
    const flags = ["NL", "DE", "EU", "RU", "generic"];
    return Array.from({ length: count }, (_, i) => ({
      id: `s-${i}`,
      flag: flags[i % flags.length],
      name: `Сервер ${i + 1} · ${["Амстердам", "Франкфурт", "CDN", "Москва", "Хельсинки"][i % 5]}`,
      hint: i % 3 ? "" : "Быстрый, для работы и видео",
    }));
  }

  function row(label, kind) {
    const item = el("li");
    item.append(el("span", "", label), el("span", "conflict-kind", kind));
    return item;
  }

  function tariff(title, price, oldPrice, on) {
    const button = el("button", on ? "tariff is-on" : "tariff");
    button.type = "button";
    const right = el("span", "tariff-price");
    if (oldPrice) right.append(el("s", "tariff-old", `${oldPrice} ₽`));
    right.append(`${price} ₽`);
    button.append(el("span", "", title), right);
    return button;
  }

  function notice(kind, title, body, date, link) {
    const card = el("article", `notice notice-${kind}`);
    card.append(el("p", "notice-title", title), el("p", "notice-body", body), el("p", "notice-date", date));
    if (link) {
      const open = el("button", "linkish small", "Открыть");
      open.type = "button";
      card.append(open);
    }
    return card;
  }

  const sheets = {
    pay() {
      $("tariffs").replaceChildren(
        tariff("1 месяц", 299),
        tariff("3 месяца", 749, 897, true),
        tariff("12 месяцев", 2490, 3588),
      );
      $("promo-note").textContent = "Промокод WINTER: −10% на первый платёж";
      $("promo-note").className = "small promo-ok";
      $("promo-note").hidden = false;
    },
    notices() {
      $("notices").replaceChildren(
        notice("promo", "Скидка 20% до конца недели", "Продлите подписку на год со скидкой.\nПредложение действует до воскресенья.", "14 декабря, 12:00", true),
        notice("alert", "Работы на сервере в Германии", "С 02:00 до 03:00 по Москве сервер может быть недоступен.", "13 декабря, 18:30"),
        notice("news", "Миртал VPN", "Вышла версия 0.6.12: быстрее подключение и новые серверы.", "10 декабря, 09:15"),
      );
    },
    profile() {
      $("profile-name").textContent = "Анна Смирнова";
      $("profile-login").textContent = "anna@example.com";
      $("profile-version").textContent = "Версия 0.6.12";
      $("profile-referral").hidden = false;
      $("referral-terms").textContent = "Получайте 20% с оплат друзей, зарегистрировавшихся по вашей ссылке.";
      $("referral-withdrawal").textContent = "Вывод через Telegram-бота от 1 000 ₽.";
      $("referral-withdrawal").hidden = false;
      $("referral-link").value = "https://mirtalvpn.com/r/anna2026";
      $("devices-meta").textContent = "· занято 2 из 3";
      $("devices-list").replaceChildren(el("li", "", "Windows · DESKTOP-7K2"), el("li", "", "iPhone 15"));
      document.querySelector("#sheet-profile details").open = true;
    },
    conflicts() {
      $("conflicts-list").replaceChildren(
        row("Zapret", "обход блокировок"),
        row("WireGuard", "другой VPN"),
        row("Kaspersky Internet Security", "антивирус"),
      );
      $("conflicts-hint").textContent =
        "Миртал попробует остановить найденные VPN и программы обхода блокировок перед подключением.";
      $("conflicts-hide-av").hidden = false;
    },
    report() {
      $("report-status").textContent = "Собираем сведения о сети, это до 30 секунд…";
      $("report-status").className = "small muted";
      $("report-status").hidden = false;
    },
  };

  function openSheet(name) {
    sheets[name]();
    const dialog = $(`sheet-${name}`);
    if (!dialog.open) dialog.showModal();
  }

  return Object.freeze({ fillHome, openSheet, sheetNames: Object.keys(sheets) });
})();
