"use strict";
// The page's controller: it paints every "state" snapshot of the back end into the document and
// turns the user's actions into calls of the bound methods. It keeps no state of its own beyond
// presentation: the back end decides, the page shows.
(() => {
  const $ = (id) => document.getElementById(id);
  const DAY_MS = 86_400_000;
  const FOCUS_REFRESH_MS = 60_000;
  const DEFAULT_TRIAL_WINDOW_HOURS = 6;
  const REFRESH_DONE_MS = 1_200;
  // Stands for a bound call the shell rejected; no message names it, so it reads as the generic one.
  const CALL_REJECTED = "call_rejected";

  let state = {};
  let formMode = "login";
  let catalog = null;
  let pickedTariff = "";
  let renderedServers = "";
  let renderedConflicts = "";
  let sendingReport = false;
  let lastSubscriptionRefresh = 0;
  // Each load of the pay sheet and of the device list bumps its number; an answer that comes
  // back after a newer load started is dropped.
  let catalogLoads = 0;
  let deviceLoads = 0;

  const app = () => window.mirtal.app;

  // ---- Writing to the document: only what differs, so a repaint keeps focus and animations.

  function show(id, visible) {
    const element = $(id);
    if (element && element.hidden === visible) element.hidden = !visible;
  }

  function setText(id, text) {
    const element = $(id);
    const wanted = text == null ? "" : String(text);
    if (element && element.textContent !== wanted) element.textContent = wanted;
  }

  function setAttr(element, name, value) {
    if (element && element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  function setClass(id, className) {
    const element = $(id);
    if (element && element.className !== className) element.className = className;
  }

  function setDisabled(id, disabled) {
    const element = $(id);
    if (element && element.disabled !== disabled) element.disabled = disabled;
  }

  // A line that shows a message, in the given look, or hides when the message is empty.
  function note(id, text, look) {
    setText(id, text);
    setClass(id, `small ${look}`);
    show(id, Boolean(text));
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const svgNS = "http://www.w3.org/2000/svg";
  function symbol(id, className, viewBox) {
    const svg = document.createElementNS(svgNS, "svg");
    if (className) svg.setAttribute("class", className);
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

  // ---- Calls of the bound methods.

  // A method that answers an error code ("" for success); a rejected call gives `failed`.
  async function callCode(failed, name, ...args) {
    try {
      const result = await app()[name](...args);
      return typeof result === "string" ? result : "";
    } catch {
      return failed;
    }
  }

  // A method that answers a record; a rejected call or a missing answer reads as an error record.
  async function callRecord(name, ...args) {
    try {
      const result = await app()[name](...args);
      return result && typeof result === "object" ? result : { error: CALL_REJECTED };
    } catch {
      return { error: CALL_REJECTED };
    }
  }

  // A call whose outcome reaches the page through the next snapshot.
  function fire(name, ...args) {
    Promise.resolve()
      .then(() => app()[name](...args))
      .catch((err) => console.error(`${name} failed:`, err));
  }

  // Runs an awaited call with its button disabled, so a second press cannot start a second call.
  async function whileDisabled(id, work) {
    setDisabled(id, true);
    try {
      return await work();
    } finally {
      setDisabled(id, false);
    }
  }

  // ---- Messages for error codes.

  // The back end names its web site in every snapshot.
  const site = () => (typeof state.site === "string" ? state.site : "");

  const messages = {
    invalid_credentials: "Неверная почта или пароль.",
    invalid_login: "Нужна почта или телефон +7.",
    login_taken: "Этот вход уже занят. Войдите или укажите другой.",
    weak_password: "Пароль от 8 символов.",
    banned: "Аккаунт заблокирован.",
    rate_limited: "Слишком много попыток. Подождите минуту.",
    expired_code: "Время входа истекло. Попробуйте ещё раз.",
    network: "Нет связи с сервером. Проверьте интернет.",
    no_subscription: "Нет активной подписки. Возьмите пробный день или тариф.",
    trial_used: "Пробный день на этом аккаунте уже был.",
    trial_traffic_exhausted: "Пробный трафик израсходован.",
    trial_needs_oauth: "Пробный день — при входе через браузер (Google, Яндекс или Telegram).",
    hwid_required: "Не удалось определить устройство.",
    device_limit: "Превышен лимит устройств. Сбросьте устройства кнопкой ниже или докупите слот.",
    reset_failed: "Сброс не прошёл. Попробуйте через минуту или напишите в поддержку.",
    payment_unavailable: "Оплата сейчас недоступна. Попробуйте ещё раз.",
    core_timeout: "VPN не успел запуститься. Попробуйте ещё раз.",
    tun_no_traffic: "Туннель запустился, но через него не идёт трафик.",
    direct_exit:
      "Проверка вышла напрямую через провайдера. Попробуйте другой сервер или отправьте отчёт в поддержку.",
    server_unavailable: "Выбранный профиль пропал из подписки. Выберите другой сервер из списка.",
    no_traffic: "Интернет через VPN не идёт. Попробуйте другой сервер или напишите в поддержку.",
    proxy_failed: "Не удалось включить системный прокси Windows.",
    service_missing:
      "Для режима «Весь ПК» нужна служба Миртал VPN. Разрешите её установку в окне Windows или попробуйте системный прокси.",
    service_location: () =>
      `Служба для режима «Весь ПК» недоступна. Запустите установщик Миртал VPN с ${site()}. Для системного прокси можно запустить приложение без прав администратора.`,
    tunnel_lost: "Связь с VPN пропала. Нажмите «Подключить» ещё раз или выберите другой сервер.",
    unload_failed:
      "Не удалось выгрузить все конфликтующие программы. Закройте их вручную и попробуйте подключиться снова.",
    update_failed: () => `Не удалось установить обновление. Скачайте установщик на сайте ${site()}.`,
    update_missing: () => `Файл обновления ещё недоступен. Скачайте установщик на сайте ${site()}.`,
    report_failed: "Не удалось собрать отчёт.",
    report_too_large: "Отчёт получился слишком большим. Напишите в поддержку в Telegram.",
    config_unavailable: "Сервер не отдал настройки. Попробуйте через минуту.",
    email_domain: "Почта с этого домена не подходит.",
    promo_not_found: "Такого промокода нет.",
    promo_expired: "Срок промокода истёк.",
    promo_exhausted: "Промокод больше нельзя использовать.",
    promo_already: "Вы уже активировали этот промокод.",
  };

  function messageFor(code) {
    if (!code) return "";
    if (Object.hasOwn(messages, code)) {
      const message = messages[code];
      return typeof message === "function" ? message() : message;
    }
    if (String(code).startsWith("core_")) {
      return "Не удалось запустить VPN. Перезапустите приложение от имени администратора.";
    }
    return "Не получилось. Попробуйте ещё раз.";
  }

  // ---- Formatting.

  const dateFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });
  const daysFormat = new Intl.NumberFormat("ru-RU", { style: "unit", unit: "day", unitDisplay: "long" });
  const groupedFormat = new Intl.NumberFormat("ru-RU");

  function formatDate(iso) {
    if (typeof iso !== "string" || !iso) return "";
    const date = new Date(iso);
    return Number.isNaN(date.getTime()) ? "" : dateFormat.format(date);
  }

  const money = (amount) => `${amount} ₽`;
  const positive = (value) => Number(value) > 0;

  // ---- What the snapshot means for the page.

  const phaseOf = (s) => s.phase || "idle";
  const sessionOf = (s) => (s.session && typeof s.session === "object" ? s.session : {});
  const subscriptionOf = (s) => {
    const sub = sessionOf(s).subscription;
    return sub && typeof sub === "object" ? sub : {};
  };
  const list = (value) => (Array.isArray(value) ? value : []);
  const time = (iso) => (typeof iso === "string" ? Date.parse(iso) : NaN);

  // "traffic", "expired" or "" for a trial that has not ended (or a paid subscription).
  function trialEndOf(s, now) {
    const session = sessionOf(s);
    const sub = subscriptionOf(s);
    if (sub.active && !sub.is_trial) return "";
    const trafficSpent =
      sub.is_trial && positive(sub.traffic_limit_bytes) && Number(sub.traffic_used_bytes) >= Number(sub.traffic_limit_bytes);
    if (
      s.error === "trial_traffic_exhausted" ||
      s.servers_error === "trial_traffic_exhausted" ||
      session.trial_end_reason === "traffic" ||
      trafficSpent
    ) {
      return "traffic";
    }
    // A trial without a readable end date has not been seen to end.
    if (session.trial_end_reason === "expired" || (sub.is_trial && time(sub.expires_at) <= now)) return "expired";
    return "";
  }

  function subscriptionView(s, now) {
    const session = sessionOf(s);
    const sub = subscriptionOf(s);
    const trialEnd = trialEndOf(s, now);
    const active = Boolean(sub.active) && !trialEnd;
    const remaining = time(sub.expires_at) - now;
    const offer = session.retention_offer && typeof session.retention_offer === "object" ? session.retention_offer : {};
    const offerActive = !active && positive(offer.percent) && time(offer.expires_at) > now;
    const windowHours = positive(session.trial_purchase_window_hours)
      ? Number(session.trial_purchase_window_hours)
      : DEFAULT_TRIAL_WINDOW_HOURS;
    const trialEnding = active && Boolean(sub.is_trial) && remaining > 0 && remaining <= windowHours * 3_600_000;
    return { session, sub, trialEnd, active, remaining, offer, offerActive, trialEnding };
  }

  // Title, meta line, button text and what the button does, first matching case wins.
  function subscriptionCase(view) {
    const { session, sub, trialEnd, active, offer, offerActive, trialEnding } = view;
    if (active) {
      const expires = formatDate(sub.expires_at);
      let title = sub.tariff_title || "Подписка";
      if (trialEnding) title = "Пробный доступ заканчивается";
      else if (sub.is_trial) title = "Пробный доступ";
      return { title, meta: expires ? `До ${expires}` : "", action: sub.is_trial ? "Тарифы" : "Продлить", kind: "pay" };
    }
    if (trialEnd) {
      return {
        title: trialEnd === "traffic" ? "✦ Пробный трафик израсходован" : "✦ Пробный доступ завершился",
        meta: offerActive
          ? `Продолжайте с Мирталом со скидкой ${offer.percent}%`
          : "Спасибо, что попробовали Миртал! Выберите подписку, чтобы продолжить.",
        action: "Выбрать тариф",
        kind: "pay",
      };
    }
    if (offerActive) {
      return { title: `Скидка ${offer.percent}% на подписку`, meta: `до ${formatDate(offer.expires_at)}`, action: "Тарифы", kind: "pay" };
    }
    if (session.trial_available) {
      return { title: "Пробный день бесплатно", meta: "До 10 ГБ, без привязки карты", action: "Попробовать", kind: "trial" };
    }
    return {
      title: "Нет активной подписки",
      meta: session.trial_needs_oauth ? "Пробный день — при входе через браузер" : "СБП или карта, без автосписаний",
      action: "Купить",
      kind: "pay",
    };
  }

  // ---- Servers: names, special modes and flags.

  const flagPairs = /[\u{1F1E6}-\u{1F1FF}]{2}/gu;
  const withoutFlags = (text) => String(text || "").replace(flagPairs, "").trim();
  const flagCodes = { "🇩🇪": "DE", "🇳🇱": "NL", "🇷🇺": "RU", "🇪🇺": "EU" };
  const knownCodes = new Set(["DE", "NL", "RU", "EU"]);
  const modeHints = { auto: "Подбор сервера", gaming: "UDP напрямую", youtube: "Видео без рекламы" };

  const displayName = (server) => withoutFlags(server.title || server.name) || "Сервер";

  function modeOf(server) {
    const name = String(server.name || server.title || "").toLowerCase();
    if (name.includes("автовыбор")) return "auto";
    if (name.includes("игровой режим")) return "gaming";
    if (name.includes("youtube") || name.includes("ютуб")) return "youtube";
    return "";
  }

  function flagOf(server) {
    const code = String(server.code || "").toUpperCase();
    if (code === "CDN") return "EU";
    if (knownCodes.has(code)) return code;
    const firstFlag = (text) => (String(text || "").match(flagPairs) || [])[0];
    const emoji = server.flag || firstFlag(server.title) || firstFlag(server.name);
    return flagCodes[emoji] || "generic";
  }

  function modeName(server, mode) {
    const name = displayName(server);
    if (mode !== "youtube") return name;
    return name.replace(/\s+без рекламы$/iu, "").replace(/\s*\|\s*/gu, " · ").trim() || "Сервер";
  }

  function serverTexts(name, hint) {
    const grow = el("span", "grow");
    grow.append(el("span", "name", name), el("span", "hint", hint));
    return grow;
  }

  function serverRow(server) {
    const mode = modeOf(server);
    const row = el("button", mode ? "server mode-card" : "server");
    row.type = "button";
    row.dataset.id = String(server.id ?? "");
    if (mode) {
      row.dataset.mode = mode;
      const tile = el("span", "mode-icon");
      tile.append(symbol(`icon-mode-${mode}`, "icon"));
      row.append(tile, serverTexts(modeName(server, mode), modeHints[mode]));
    } else {
      const flag = el("span", "flag");
      flag.append(symbol(`flag-${flagOf(server)}`, "", "0 0 24 16"));
      row.append(flag, serverTexts(displayName(server), withoutFlags(server.hint || server.region)));
    }
    const online = el("span", "server-online");
    online.title = "Выход через VPN подтверждён";
    online.hidden = true;
    online.append(el("span", "sr-only", "Выход через VPN подтверждён"));
    row.append(online, el("span", "server-choice"));
    return row;
  }

  const serverRows = () => document.querySelectorAll("#modes .server, #servers .server");

  function rebuildServers(servers) {
    const focused = document.activeElement?.closest?.("#modes .server, #servers .server");
    const focusedId = focused ? focused.dataset.id : null;
    const modes = [];
    const locations = [];
    for (const server of servers) {
      if (!server || typeof server !== "object") continue;
      (modeOf(server) ? modes : locations).push(serverRow(server));
    }
    $("modes").replaceChildren(...modes);
    $("servers").replaceChildren(...locations);
    show("special-modes", modes.length > 0);
    show("locations", locations.length > 0);
    show("locations-title", modes.length > 0 && locations.length > 0);
    if (focusedId !== null) {
      [...serverRows()].find((row) => row.dataset.id === focusedId)?.focus({ preventScroll: true });
    }
  }

  function paintServers(s, view) {
    const servers = list(s.servers);
    const signature = JSON.stringify(servers);
    if (signature !== renderedServers) {
      renderedServers = signature;
      rebuildServers(servers);
    }
    const phase = phaseOf(s);
    const onlineId = phase === "connected" && s.exit_check === "confirmed" ? String(s.connected_server_id ?? "") : null;
    const chosen = String(s.server_id ?? "");
    for (const row of serverRows()) {
      const on = row.dataset.id === chosen;
      if (row.classList.contains("is-on") !== on) row.classList.toggle("is-on", on);
      setAttr(row, "aria-pressed", String(on));
      setAttr(row, "aria-disabled", String(phase === "connecting"));
      const online = row.querySelector(".server-online");
      const visible = row.dataset.id === onlineId;
      if (online.hidden === visible) online.hidden = !visible;
    }

    const failed = view.active && Boolean(s.servers_error);
    const loading = view.active && !failed && servers.length === 0;
    show("servers-status", failed || servers.length === 0);
    show("servers-retry", failed);
    setAttr($("servers-status"), "data-state", failed ? "error" : loading ? "loading" : "idle");
    let message = "Серверы появятся после оплаты или пробного дня.";
    if (failed) message = `Не удалось загрузить серверы. ${messageFor(s.servers_error)}`;
    else if (loading) message = "Загружаем серверы…";
    setText("servers-message", message);
  }

  // ---- Painting.

  const waitTexts = {
    telegram: ["Подтвердите вход в Telegram", "В открывшемся боте нажмите «Старт» — приложение войдёт само."],
    google: ["Войдите через Google", "В браузере нажмите «Продолжить с Google», затем «Войти в приложение»."],
    yandex: ["Войдите через Яндекс", "В браузере подтвердите вход в Яндекс, затем нажмите «Войти в приложение»."],
    site: ["Подтвердите вход в браузере", "Войдите на открывшейся странице и нажмите «Войти в приложение»."],
  };

  function paintSignIn(s) {
    show("auth-browser", !s.browser_login);
    show("auth-wait", Boolean(s.browser_login));
    const [title, text] = (Object.hasOwn(waitTexts, s.login_via) && waitTexts[s.login_via]) || waitTexts.site;
    setText("wait-title", title);
    setText("wait-text", text);
    setText("auth-error", messageFor(s.error));
    show("auth-error", Boolean(s.error));
    paintFormMode();
  }

  function paintFormMode() {
    const register = formMode === "register";
    show("auth-name", register);
    setText("auth-submit", register ? "Создать аккаунт" : "Войти");
    setText("auth-switch", register ? "Уже есть аккаунт? Войти" : "Нет аккаунта? Создать");
  }

  function phaseTexts(s, view, serverName, exitName) {
    const phase = phaseOf(s);
    const proxy = s.via === "proxy";
    if (phase === "connected" && s.exit_check !== "confirmed") return ["Туннель запущен", "Выход через VPN не подтверждён"];
    if (phase === "connected" && proxy) {
      return ["Подключено", !exitName && serverName ? `${serverName} · через прокси` : "Через системный прокси"];
    }
    if (phase === "connected") return ["Подключено", exitName ? "" : serverName];
    if (phase === "connecting") return ["Подключение…", proxy ? "Пробуем через системный прокси…" : serverName];
    const sub = view.active ? serverName : "Нужна подписка или пробный день";
    return [phase === "error" ? "Ошибка подключения" : "Отключено", sub];
  }

  function paintConnection(s, view) {
    const phase = phaseOf(s);
    const connected = phase === "connected";
    const unloading = Boolean(s.unloading_conflicts);
    const error = s.error || "";

    setDisabled("power", unloading);
    let power = view.active ? "Подключить" : "Выбрать тариф";
    if (unloading) power = "Выгружаем…";
    else if (connected) power = "Отключить";
    else if (phase === "connecting") power = "Отменить";
    setText("power-label", power);

    const shownPhase = connected && s.exit_check !== "confirmed" ? "unconfirmed" : phase;
    setAttr($("phase"), "data-phase", shownPhase);
    setAttr($("connection-card"), "data-phase", shownPhase);

    const servers = list(s.servers);
    show("first-connect-hint", view.active && !s.has_connected && phase === "idle" && !error && servers.length > 0);

    const chosen = String(s.server_id ?? "");
    const current = servers.find((server) => server && String(server.id ?? "") === chosen);
    const serverName = current ? displayName(current) : "";
    const exitName = connected ? String(s.exit?.mirtal?.exit || "") : "";
    setText("exit-name", `Выход VPN · ${exitName}`);
    show("exit-location", Boolean(exitName));

    const [phaseText, phaseSub] = phaseTexts(s, view, serverName, exitName);
    setText("phase", phaseText);
    setText("phase-sub", phaseSub);

    paintHelp(s, view);
  }

  function paintHelp(s, view) {
    const phase = phaseOf(s);
    const error = s.error || "";
    const failed = phase === "error";
    const unloadFailed = error === "unload_failed";
    const trialLimit =
      (view.trialEnd && error === "no_subscription") ||
      (view.trialEnd === "traffic" && (error === "device_limit" || error === "trial_traffic_exhausted"));
    const connectionError = unloadFailed || (Boolean(error) && (failed || phase === "idle"));

    setText("home-error", trialLimit ? "" : messageFor(error));
    show("home-error", connectionError && !trialLimit);

    const blocking = failed || unloadFailed ? list(s.blocking_apps).map(String) : [];
    const advice = unloadFailed ? "." : ". Нажмите «Подключить», затем «Выгрузить и подключиться».";
    setText("home-conflict-hint", blocking.length ? `Всё ещё запущено: ${blocking.join(", ")}${advice}` : "");
    show("home-conflict-hint", blocking.length > 0);

    const protection = failed ? list(s.antivirus_hints).map(String) : [];
    const others = protection.filter((name) => name !== "Dr.Web");
    setText(
      "home-antivirus-hint",
      others.length
        ? `Обнаружена защита: ${others.join(", ")}. Проверьте журнал блокировок и правила исходящих соединений для MirtalVPN.exe и xray.exe.`
        : "",
    );
    show("home-antivirus-hint", others.length > 0);
    show("home-drweb-hint", protection.includes("Dr.Web"));

    show("home-report", failed || unloadFailed);
    show("home-support", connectionError || (view.active && Boolean(s.servers_error)));

    const offerProxy = failed && Boolean(s.offer_proxy);
    const onProxy = phase === "connected" && s.via === "proxy" && !s.unloading_conflicts;
    show("home-try-proxy", offerProxy);
    show("home-try-tun", onProxy);
    show("home-proxy-hint", offerProxy || onProxy);
    show("home-devices-reset", !view.trialEnd && (error === "device_limit" || s.servers_error === "device_limit"));
  }

  function paintSubscription(view) {
    const shown = subscriptionCase(view);
    const card = $("sub-card");
    const highlight = view.offerActive || view.trialEnding || Boolean(view.trialEnd);
    if (card.classList.contains("sub-highlight") !== highlight) card.classList.toggle("sub-highlight", highlight);
    show("sub-active", view.active);
    const remainingShown = view.active && view.remaining > 0;
    show("sub-remaining", remainingShown);
    if (remainingShown) {
      setText(
        "sub-remaining",
        view.remaining < DAY_MS ? "Осталось меньше дня" : `Осталось ${daysFormat.format(Math.ceil(view.remaining / DAY_MS))}`,
      );
    }
    setText("sub-title", shown.title);
    setText("sub-meta", shown.meta);
    setText("sub-action", shown.action);
  }

  function paintHeader(s) {
    const unread = Number(s.unread) || 0;
    setText("notice-badge", unread > 9 ? "9+" : String(unread));
    show("notice-badge", unread > 0);

    const update = s.update && typeof s.update === "object" ? s.update : {};
    show("update", Boolean(update.version_name));
    setText("update-text", `Доступен Миртал VPN ${update.version_name || ""}`);
    let detail = "Скачиваем обновление…";
    if (update.setup) detail = "Скачайте установщик новой версии.";
    else if (update.ready) detail = "Обновление готово. Приложение перезапустится после установки.";
    setText("update-detail", detail);
    show("update-open", Boolean(update.ready));
    setText("update-open", update.setup ? "Скачать установщик" : "Обновить сейчас");
  }

  function paintProfileTexts(s) {
    const session = sessionOf(s);
    const user = session.user && typeof session.user === "object" ? session.user : {};
    setText("profile-name", user.name || "Аккаунт Миртал VPN");
    setText("profile-login", user.login || (user.telegram_id ? "Telegram" : ""));
    setText("profile-version", `Версия ${s.version || ""}`);

    const referral = session.referral && typeof session.referral === "object" ? session.referral : {};
    const link = typeof referral.link === "string" ? referral.link : "";
    show("profile-referral", Boolean(link));
    show("nav-referral", Boolean(link));
    if (!link) return;
    const field = $("referral-link");
    if (field.value !== link) {
      field.value = link;
      setText("referral-copy-status", "");
    }
    setText(
      "referral-terms",
      positive(referral.percent)
        ? `Получайте ${referral.percent}% с оплат друзей, зарегистрировавшихся по вашей ссылке.`
        : "Поделитесь ссылкой, чтобы пригласить друга в Миртал VPN.",
    );
    const withdrawal = positive(referral.min_withdraw_rub);
    show("referral-withdrawal", withdrawal);
    if (withdrawal) {
      setText("referral-withdrawal", `Вывод через Telegram-бота от ${groupedFormat.format(Number(referral.min_withdraw_rub))} ₽.`);
    }
  }

  const conflictKinds = { dpi: "обход блокировок", vpn: "другой VPN", av: "антивирус" };

  function conflictRow(conflict) {
    const row = el("li");
    row.append(el("span", "", String(conflict.label || "")), el("span", "conflict-kind", conflictKinds[conflict.kind] || ""));
    return row;
  }

  function paintConflicts(s) {
    const conflicts = list(s.conflicts).filter((c) => c && typeof c === "object");
    const sheet = $("sheet-conflicts");
    if (conflicts.length === 0) {
      if (sheet.open) sheet.close();
      return;
    }
    const signature = JSON.stringify(conflicts);
    if (signature !== renderedConflicts) {
      renderedConflicts = signature;
      $("conflicts-list").replaceChildren(...conflicts.map(conflictRow));
    }

    const canUnload = conflicts.some((c) => c.kind !== "av");
    const anyAV = conflicts.some((c) => c.kind === "av");
    show("conflicts-unload", canUnload);
    show("conflicts-hide-av", anyAV);
    if (anyAV && $("conflicts-hide-av-box").checked) $("conflicts-hide-av-box").checked = false;
    setText("conflicts-anyway", canUnload ? "Подключиться так" : "Понятно, подключиться");
    setText(
      "conflicts-hint",
      canUnload
        ? "Миртал попробует остановить найденные VPN и программы обхода блокировок перед подключением."
        : "Веб-защита антивируса может мешать VPN. Если интернет пропадёт, отключите в нём проверку HTTPS-трафика или попробуйте системный прокси.",
    );
    if (!sheet.open) sheet.showModal();
  }

  function paint() {
    show("screen-boot", !state.ready);
    show("screen-auth", Boolean(state.ready) && !state.logged_in);
    show("screen-home", Boolean(state.ready && state.logged_in));
    if (!state.ready) return;
    if (!state.logged_in) {
      paintSignIn(state);
      return;
    }
    const view = subscriptionView(state, Date.now());
    paintConnection(state, view);
    paintSubscription(view);
    paintServers(state, view);
    paintHeader(state);
    paintProfileTexts(state);
    paintConflicts(state);
  }

  function take(snapshot) {
    state = snapshot && typeof snapshot === "object" ? snapshot : {};
    paint();
  }

  // ---- Sheets.

  function openSheet(id) {
    const sheet = $(id);
    if (!sheet.open) sheet.showModal();
  }

  function closeSheet(id) {
    const sheet = $(id);
    if (sheet.open) sheet.close();
  }

  // Pay sheet.

  function tariffRow(tariff) {
    const row = el("button", "tariff");
    row.type = "button";
    row.dataset.id = String(tariff.id ?? "");
    const price = el("span", "tariff-price");
    if (Number(tariff.base_price_rub) > Number(tariff.price_rub)) price.append(el("s", "tariff-old", money(tariff.base_price_rub)));
    price.append(money(tariff.price_rub));
    row.append(el("span", "", String(tariff.title || "")), price);
    return row;
  }

  function markPickedTariff() {
    for (const row of $("tariffs").querySelectorAll(".tariff")) row.classList.toggle("is-on", row.dataset.id === pickedTariff);
  }

  async function loadPay() {
    const load = ++catalogLoads;
    openSheet("sheet-pay");
    show("pay-error", false);
    $("tariffs").replaceChildren(el("p", "muted small", "Загружаем тарифы…"));
    const result = await callRecord("Catalog");
    if (load !== catalogLoads) return;
    $("tariffs").replaceChildren();
    if (result.error) {
      // The sheet has nothing to offer; say why instead of showing an empty list.
      setText("pay-error", messageFor(result.error));
      show("pay-error", true);
      return;
    }
    catalog = result;
    const tariffs = list(catalog.tariffs).filter((t) => t && typeof t === "object");
    // A pick the catalogue no longer offers would pay for a tariff that is not there.
    const ids = tariffs.map((t) => String(t.id ?? ""));
    if (tariffs.length && !ids.includes(pickedTariff)) {
      pickedTariff = String((tariffs.find((t) => Number(t.days) === 90) || tariffs[0]).id ?? "");
    }
    setText(
      "pay-note",
      positive(catalog.discount_percent)
        ? `Скидка ${catalog.discount_percent}% уже в цене. Без автосписаний.`
        : "Без автосписаний. СБП или карта РФ.",
    );
    const promo = catalog.promo && typeof catalog.promo === "object" ? catalog.promo : null;
    note("promo-note", promo ? `Промокод ${promo.code || ""}: ${promo.label || ""}` : "", "promo-ok");
    $("tariffs").replaceChildren(...tariffs.map(tariffRow));
    markPickedTariff();
  }

  async function pay() {
    if (!pickedTariff) return;
    const method = document.querySelector('#sheet-pay input[name="method"]:checked')?.value || "sbp";
    const code = await whileDisabled("pay-go", () => callCode(CALL_REJECTED, "Pay", pickedTariff, method));
    setText("pay-error", messageFor(code));
    show("pay-error", Boolean(code));
    if (!code) closeSheet("sheet-pay");
  }

  async function applyPromo(event) {
    event.preventDefault();
    const field = $("promo-code");
    const code = field.value.trim();
    if (!code) return;
    const result = await whileDisabled("promo-go", () => callRecord("ApplyPromo", code));
    if (result.error) {
      note("promo-note", messageFor(result.error), "error");
      return;
    }
    field.value = "";
    await loadPay();
  }

  // Notices sheet.

  function noticeCard(notice) {
    const kind = String(notice.kind || "news").replace(/[^\w-]/g, "") || "news";
    const card = el("article", `notice notice-${kind}`);
    card.append(
      el("p", "notice-title", String(notice.title || "Миртал VPN")),
      el("p", "notice-body", String(notice.body || "")),
      el("p", "notice-date", formatDate(notice.created_at)),
    );
    if (notice.url) {
      const open = el("button", "linkish small", "Открыть");
      open.type = "button";
      open.addEventListener("click", () => fire("OpenURL", String(notice.url)));
      card.append(open);
    }
    return card;
  }

  function openNotices() {
    const notices = list(state.notices).filter((n) => n && typeof n === "object");
    $("notices").replaceChildren(
      ...(notices.length
        ? notices.map(noticeCard)
        : [el("p", "muted small", "Здесь будут новости, акции и важные сообщения от Миртала.")]),
    );
    openSheet("sheet-notices");
    fire("MarkNoticesRead");
  }

  // Profile sheet.

  function openProfile(item) {
    setText("referral-copy-status", "");
    openSheet("sheet-profile");
    const unfold = item && $(item);
    if (unfold) {
      unfold.open = true;
      unfold.querySelector("summary")?.focus();
    }
    loadDevices();
  }

  async function loadDevices() {
    const load = ++deviceLoads;
    show("devices-note", false);
    setText("devices-meta", "");
    $("devices-list").replaceChildren();
    const result = await callRecord("Devices");
    if (load !== deviceLoads) return;
    if (result.error) {
      setText("devices-meta", result.error === "no_subscription" ? "нет подписки" : "");
      setDisabled("devices-reset", true);
      return;
    }
    const devices = list(result.devices).filter((d) => d && typeof d === "object");
    const limit = positive(result.limit) ? result.limit : 1;
    setText("devices-meta", `· занято ${devices.length} из ${limit}`);
    $("devices-list").replaceChildren(
      ...devices.map((d) => el("li", "", String(d.label || d.model || d.platform || "Устройство"))),
    );
    // The service may answer a flag or the subscription record itself; either means there is one.
    setDisabled("devices-reset", !result.subscription);
  }

  const resetQuestion = "Сбросить все устройства? Все приложения отключатся от VPN, их нужно будет подключить заново.";

  async function resetDevicesFromProfile() {
    if (!window.confirm(resetQuestion)) return;
    const code = await whileDisabled("devices-reset", () => callCode(CALL_REJECTED, "ResetDevices"));
    if (code) {
      note("devices-note", messageFor(code), "error");
      return;
    }
    await loadDevices();
    note("devices-note", "Готово. Подключитесь заново в нужных приложениях.", "promo-ok");
  }

  async function resetDevicesFromHome() {
    if (!window.confirm(resetQuestion)) return;
    const code = await whileDisabled("home-devices-reset", () => callCode(CALL_REJECTED, "ResetDevices"));
    if (code) {
      setText("home-error", messageFor(code));
      show("home-error", true);
    }
  }

  async function refreshFromProfile() {
    const button = $("profile-refresh");
    button.disabled = true;
    button.textContent = "Обновляем…";
    show("profile-error", false);
    const code = await callCode(CALL_REJECTED, "Refresh");
    if (!code) {
      button.textContent = "Готово ✓";
      setTimeout(() => {
        button.disabled = false;
        button.textContent = "Обновить подписку";
        closeSheet("sheet-profile");
      }, REFRESH_DONE_MS);
      return;
    }
    button.textContent = "Обновить подписку";
    setText("profile-error", messageFor(code));
    show("profile-error", true);
    setTimeout(() => {
      button.disabled = false;
    }, 0);
  }

  async function copyReferral() {
    const field = $("referral-link");
    const link = field.value;
    if (!link) return;
    let copied = false;
    try {
      copied = (await window.mirtal.clipboard.write(link)) === true;
    } catch {
      copied = false;
    }
    // A snapshot may have brought another link meanwhile; the status would then be about the old one.
    if (field.value !== link) return;
    if (!copied) {
      field.focus();
      field.select();
    }
    setText("referral-copy-status", copied ? "Ссылка скопирована" : "Скопируйте выделенную ссылку вручную");
  }

  // Conflicts sheet: every way out first honours the check box.

  function leaveConflicts() {
    if ($("conflicts-hide-av-box").checked) fire("HideAVWarning");
  }

  // Report sheet.

  function openReport() {
    closeSheet("sheet-profile");
    if (!sendingReport) {
      show("report-status", false);
      show("report-support", false);
      show("report-send", true);
      setDisabled("report-send", false);
    }
    openSheet("sheet-report");
  }

  async function sendReport() {
    sendingReport = true;
    setDisabled("report-send", true);
    note("report-status", "Собираем сведения о сети, это до 30 секунд…", "muted");
    let code;
    try {
      code = await callCode("report_failed", "SendReport", $("report-note").value.trim());
    } finally {
      sendingReport = false;
    }
    if (code) {
      note("report-status", messageFor(code), "error");
      setDisabled("report-send", false);
      return;
    }
    note(
      "report-status",
      "Отчёт отправлен. Напишите нам в Telegram, чтобы мы могли ответить. Укажите, что вы уже отправили отчёт из приложения.",
      "promo-ok",
    );
    $("report-note").value = "";
    show("report-send", false);
    show("report-support", true);
  }

  // ---- Actions of the home screen and the sign-in screen.

  function pressPower() {
    const phase = phaseOf(state);
    if (phase === "connected" || phase === "connecting") fire("Disconnect");
    else if (!subscriptionView(state, Date.now()).active) loadPay();
    else fire("Connect");
  }

  function pressSubscription() {
    if (subscriptionCase(subscriptionView(state, Date.now())).kind === "trial") fire("TakeTrial");
    else loadPay();
  }

  function pickServer(event) {
    const row = event.target.closest(".server");
    if (!row || phaseOf(state) === "connecting") return;
    fire("SelectServer", row.dataset.id);
  }

  async function submitSignIn(event) {
    event.preventDefault();
    const login = $("auth-login").value.trim();
    const password = $("auth-password").value;
    await whileDisabled("auth-submit", async () => {
      try {
        if (formMode === "register") await app().RegisterPassword(login, password, $("auth-name").value.trim());
        else await app().LoginPassword(login, password);
      } catch (err) {
        console.error("sign-in failed:", err);
      }
    });
  }

  async function applyUpdate() {
    show("update-error", false);
    const code = await whileDisabled("update-open", () => callCode("update_failed", "ApplyUpdate"));
    setText("update-error", messageFor(code));
    show("update-error", Boolean(code));
  }

  // A payment or a trial may have changed the subscription while the window was in the back.
  function refreshOnFocus() {
    if (!state.logged_in) return;
    const now = Date.now();
    if (now - lastSubscriptionRefresh < FOCUS_REFRESH_MS) return;
    const sub = subscriptionOf(state);
    if (sub.active && !sub.is_trial) return;
    lastSubscriptionRefresh = now;
    fire("Refresh");
  }

  function on(id, type, handler) {
    $(id)?.addEventListener(type, handler);
  }

  function wire() {
    on("auth-form", "submit", submitSignIn);
    on("auth-switch", "click", () => {
      formMode = formMode === "login" ? "register" : "login";
      paintFormMode();
    });
    for (const button of document.querySelectorAll("#auth-browser [data-via]")) {
      button.addEventListener("click", () => {
        const via = button.dataset.via;
        if (via === "telegram") fire("TelegramLogin");
        else fire("BrowserLogin", via);
      });
    }
    on("browser-again", "click", () => fire("ReopenLogin"));
    on("browser-cancel", "click", () => fire("CancelBrowserLogin"));

    on("power", "click", pressPower);
    on("sub-action", "click", pressSubscription);
    on("modes", "click", pickServer);
    on("servers", "click", pickServer);
    on("servers-retry", "click", () => whileDisabled("servers-retry", () => callCode(CALL_REJECTED, "Refresh")));
    on("home-try-proxy", "click", () => whileDisabled("home-try-proxy", () => callCode(CALL_REJECTED, "ConnectProxy")));
    on("home-try-tun", "click", () => fire("Connect"));
    on("home-devices-reset", "click", resetDevicesFromHome);
    on("home-report", "click", openReport);
    on("home-support", "click", () => fire("OpenSupport"));
    on("update-open", "click", applyUpdate);

    on("open-notices", "click", openNotices);
    on("open-profile", "click", () => openProfile());
    on("nav-home", "click", () => $("power").focus());
    on("nav-servers", "click", () => $("server-title").focus());
    on("nav-settings", "click", () => openProfile("advanced-settings"));
    on("nav-subscription", "click", loadPay);
    on("nav-referral", "click", () => openProfile("profile-referral"));

    for (const button of document.querySelectorAll("[data-close]")) {
      button.addEventListener("click", () => button.closest("dialog")?.close());
    }

    on("tariffs", "click", (event) => {
      const row = event.target.closest(".tariff");
      if (!row) return;
      pickedTariff = row.dataset.id;
      markPickedTariff();
    });
    on("pay-go", "click", pay);
    on("promo-form", "submit", applyPromo);

    on("devices-reset", "click", resetDevicesFromProfile);
    on("profile-refresh", "click", refreshFromProfile);
    on("profile-logout", "click", () => {
      closeSheet("sheet-profile");
      fire("Logout");
    });
    on("profile-support", "click", () => fire("OpenSupport"));
    on("profile-report", "click", openReport);
    on("referral-copy", "click", copyReferral);

    on("conflicts-close", "click", () => {
      leaveConflicts();
      fire("DismissConflicts");
    });
    // Escape closes the dialog itself.
    on("sheet-conflicts", "cancel", () => {
      leaveConflicts();
      fire("DismissConflicts");
    });
    on("conflicts-unload", "click", () => {
      leaveConflicts();
      closeSheet("sheet-conflicts");
      fire("UnloadConflicts");
    });
    on("conflicts-anyway", "click", () => {
      leaveConflicts();
      closeSheet("sheet-conflicts");
      fire("ConnectIgnoringConflicts");
    });

    on("report-send", "click", sendReport);
    on("report-support", "click", () => fire("OpenSupport"));

    window.addEventListener("focus", refreshOnFocus);
  }

  // Subscribing first means no snapshot sent while GetState is on its way is lost.
  async function start() {
    wire();
    window.mirtal.on("state", take);
    take(await app().GetState());
  }

  function run() {
    start().catch((err) => console.error("start-up failed:", err));
  }

  if (window.mirtal && window.mirtal.app && window.mirtal.on) run();
  else window.addEventListener("load", run, { once: true });
})();
