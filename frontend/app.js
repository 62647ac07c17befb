"use strict";
// The page's controller: it paints every "state" snapshot of the back end into the document and
// keeps no state of its own beyond presentation.
(() => {
  let state = {};

  // Writes only on a change, so repainting an unchanged snapshot leaves focus and animations be.
  function show(id, visible) {
    const element = document.getElementById(id);
    if (element && element.hidden === visible) element.hidden = !visible;
  }

  function paint() {
    show("screen-boot", !state.ready);
    show("screen-auth", Boolean(state.ready) && !state.logged_in);
    show("screen-home", Boolean(state.ready && state.logged_in));
  }

  function take(snapshot) {
    state = snapshot || {};
    paint();
  }

  // Subscribing first means no snapshot sent while GetState is on its way is lost.
  async function start() {
    window.mirtal.on("state", take);
    take(await window.mirtal.app.GetState());
  }

  function run() {
    start().catch((err) => console.error("start-up failed:", err));
  }

  if (window.mirtal && window.mirtal.app && window.mirtal.on) run();
  else window.addEventListener("load", run, { once: true });
})();
