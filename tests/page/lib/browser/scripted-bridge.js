// Stands in for the shell's runtime in the page tests: the same window.mirtal shape, answering
// GetState with the sample state the test handed over (window.__sampleState), every other
// method with "", and recording each call and subscription.
(() => {
  "use strict";
  const listeners = new Set();
  const calls = [];
  let state = window.__sampleState || {};

  const app = new Proxy(
    {},
    {
      get: (_, name) => async (...args) => {
        calls.push({ name, args });
        return name === "GetState" ? state : "";
      },
    },
  );

  function on(name, fn) {
    calls.push({ name: `on:${name}`, args: [] });
    if (name !== "state") return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  window.mirtal = Object.freeze({ app, on, clipboard: Object.freeze({ write: async () => true }) });
  window.__bridge = Object.freeze({
    calls,
    emit(next) {
      state = next;
      for (const fn of listeners) fn(next);
    },
  });
})();
