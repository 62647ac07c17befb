// Stands in for the shell's runtime in the page tests: the same window.mirtal shape, answering
// GetState with the sample state the test handed over (window.__sampleState), every other
// method with what the test scripted for it (window.__bridge.answer) or else "", and recording
// each call and subscription.
(() => {
  "use strict";
  const listeners = new Set();
  const calls = [];
  // Method name → the answer, or a function of the call's arguments that gives it (or throws,
  // for a call the shell rejects).
  const answers = new Map();
  let state = window.__sampleState || {};

  const app = new Proxy(
    {},
    {
      get: (_, name) => async (...args) => {
        calls.push({ name, args });
        if (name === "GetState") return state;
        const answer = answers.get(name);
        return typeof answer === "function" ? answer(...args) : (answer ?? "");
      },
    },
  );

  function on(name, fn) {
    calls.push({ name: `on:${name}`, args: [] });
    if (name !== "state") return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  // The clipboard write is scripted under the name "clipboard.write"; it copies by default.
  async function write(text) {
    calls.push({ name: "clipboard.write", args: [text] });
    const answer = answers.get("clipboard.write");
    return typeof answer === "function" ? answer(text) : (answer ?? true);
  }

  window.mirtal = Object.freeze({ app, on, clipboard: Object.freeze({ write }) });
  window.__bridge = Object.freeze({
    calls,
    answer(name, value) {
      answers.set(name, value);
    },
    emit(next) {
      state = next;
      for (const fn of listeners) fn(next);
    },
  });
})();
