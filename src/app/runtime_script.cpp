#include "app/runtime_script.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace mirtal {

namespace {

constexpr std::string_view kRuntime = R"JS((() => {
  "use strict";
  const methods = __METHODS__;

  async function post(path, body) {
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
    let answer = null;
    try {
      answer = await response.json();
    } catch (_) {
      // Not JSON: reported below by the status.
    }
    if (!response.ok || answer === null) {
      throw new Error((answer && answer.error) || `bridge: HTTP ${response.status}`);
    }
    return answer.result;
  }

  const app = {};
  for (const name of methods) {
    app[name] = (...args) => post("/bridge/call", { method: name, args });
  }

  // Event name → set of listeners, and the latest payload of each event. The stream is
  // reopened whenever it ends; the server then sends the latest payload of every event again,
  // so nothing stays stale after a drop.
  const listeners = new Map();
  const latest = new Map();
  let source = null;
  let retryMs = 250;

  function notify(fn, payload) {
    try {
      fn(payload);
    } catch (err) {
      console.error(err);
    }
  }

  function deliver(name, message) {
    let payload;
    try {
      payload = JSON.parse(message.data);
    } catch (_) {
      return;
    }
    latest.set(name, payload);
    for (const fn of [...(listeners.get(name) || [])]) notify(fn, payload);
  }

  function listen(name) {
    if (source) source.addEventListener(name, (message) => deliver(name, message));
  }

  function openStream() {
    source = new EventSource("/bridge/events");
    source.onopen = () => {
      retryMs = 250;
    };
    source.onerror = () => {
      // A stream the browser gave up on (refused, or the server went away for good) is
      // reopened here; a plain drop the browser retries by itself.
      if (source.readyState !== EventSource.CLOSED) return;
      source.close();
      setTimeout(openStream, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    };
    for (const name of listeners.keys()) listen(name);
  }

  // A listener that comes after an event has arrived gets its latest payload at once.
  function on(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
      listen(name);
    }
    listeners.get(name).add(fn);
    if (latest.has(name)) queueMicrotask(() => notify(fn, latest.get(name)));
    return () => listeners.get(name).delete(fn);
  }

  function copyThroughSelection(text) {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try {
      return document.execCommand("copy");
    } finally {
      area.remove();
    }
  }

  // The desktop window hands the text to the system clipboard; a browser without one behind
  // the bridge uses its own.
  async function writeClipboard(text) {
    text = String(text);
    try {
      if (await post("/bridge/clipboard", { text })) return true;
    } catch (_) {
      // Fall through to the browser's clipboard.
    }
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (_) {
      return copyThroughSelection(text);
    }
  }

  window.mirtal = Object.freeze({
    app: Object.freeze(app),
    on,
    clipboard: Object.freeze({ write: writeClipboard }),
  });
  openStream();
})();
)JS";

constexpr std::string_view kPlaceholder = "__METHODS__";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string runtimeScript(const std::vector<std::string>& methodNames) {
  std::string script(kRuntime);
  const std::string names = nlohmann::json(methodNames).dump(-1, ' ', true);
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), names);
  return script;
}

std::string withRuntime(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kRuntimePath) + "\"></script>\n";
  const std::string lower = lowered(html);
  std::size_t at = lower.find("<script");
  if (at == std::string::npos) at = lower.find("</head");
  if (at == std::string::npos) at = lower.find("</body");
  if (at == std::string::npos) at = lower.size();
  std::string page(html);
  page.insert(at, tag);
  return page;
}

}  // namespace mirtal
