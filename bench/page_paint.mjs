// Measures the page in Chromium: the first paint after the document is served by the real
// client's bridge (build/mirtalvpn, headless), and one full repaint of the home screen with a
// 200-server list in the page-test harness (style and layout of a phase change, a moved
// selection and new texts). Goals on the development machine: first paint within 100 ms,
// repaint within 2 ms.
//
// The first paint is taken in one tab of a browser that is already running and has shown the
// page once, holding the page's cookie as the client's window does: a new tab would start a new
// renderer process for every load and count its start-up as the page's, and a tab still showing
// the page would go on drawing the orbit while the next load is measured. The time after the
// document is split into the wait for the render-blocking style sheet (the bridge and the
// network stack) and what Chromium does once it is in (style, layout, paint, presentation).
//
//   node bench/page_paint.mjs          (needs tests/page's node_modules: cd tests/page && npm ci)
//   node bench/page_paint.mjs --trace  the repaint alone, under a Chromium trace, split into its
//                                      steps with the number of elements restyled and laid out
// The figures are wall-clock times: a busy machine shows in the spread, so run it when quiet.
// The split reads the trace's thread times, which a busy machine disturbs far less, but tracing
// slows every step: compare splits with splits, never with the goal.
import { makeHome, removeHome, run, stop, waitForAddress } from "../tests/page/lib/client.mjs";
import { launchBrowser, openSample, startHarness, states } from "../tests/page/lib/harness.mjs";

const loads = 25;
const repaints = 200;

const sorted = (values) => [...values].sort((a, b) => a - b);
const at = (values, share) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * share))];
const spread = (values, digits) => {
  const f = (x) => x.toFixed(digits);
  return `median ${f(at(values, 0.5))} ms (quartiles ${f(at(values, 0.25))}–${f(at(values, 0.75))}, ` +
    `range ${f(Math.min(...values))}–${f(Math.max(...values))}) over ${values.length}`;
};

// Times of the load the page is showing, in ms from the end of the document's response.
function loadTimes() {
  const [navigation] = performance.getEntriesByType("navigation");
  const blocking = performance
    .getEntriesByType("resource")
    .filter((entry) => entry.renderBlockingStatus === "blocking");
  const firstPaint = performance.getEntriesByName("first-paint")[0].startTime;
  const styled = Math.max(navigation.responseEnd, ...blocking.map((entry) => entry.responseEnd));
  return {
    firstPaint: firstPaint - navigation.responseEnd,
    styleSheetWait: styled - navigation.responseEnd,
    firstByte: Math.max(0, ...blocking.map((entry) => entry.responseStart - entry.requestStart)),
    afterStyleSheet: firstPaint - styled,
  };
}

async function firstPaints(context, address) {
  const page = await context.newPage();
  const painted = () => page.waitForFunction(() => performance.getEntriesByName("first-paint").length > 0);
  // The one-time address trades its code for the cookie and shows the page: the warm-up load.
  await page.goto(address);
  await painted();
  const origin = new URL(address).origin;
  const times = { firstPaint: [], styleSheetWait: [], firstByte: [], afterStyleSheet: [] };
  for (let i = 0; i < loads; i += 1) {
    // A picture of the same origin in between keeps the renderer and leaves no page behind whose
    // scripts and animations would run on during the next load.
    await page.goto(`${origin}/logo.png`);
    await page.goto(`${origin}/`);
    await painted();
    const load = await page.evaluate(loadTimes);
    for (const key of Object.keys(times)) times[key].push(load[key]);
  }
  await page.close();
  return times;
}

// The repaints, each between the marks "repaint" and "repainted" (outside the timed part); with
// a CDP session given, traced.
async function homeRepaints(context, origin, trace) {
  const page = await openSample(context, origin, states.home);
  await page.evaluate(() => window.__samples.fillHome({ phase: "idle", serverCount: 200 }));
  const session = trace && (await startTrace(context, page));
  const times = await page.evaluate(async (count) => {
    const rows = [...document.querySelectorAll("#servers .server")];
    const card = document.getElementById("connection-card");
    const phase = document.getElementById("phase");
    const results = [];
    for (let i = 0; i < count; i += 1) {
      await new Promise((done) => requestAnimationFrame(done));
      performance.mark("repaint");
      const start = performance.now();
      const next = i % 2 ? "idle" : "connected";
      card.dataset.phase = next;
      phase.dataset.phase = next;
      phase.textContent = next === "idle" ? "Отключено" : "Подключено";
      rows[i % rows.length].classList.remove("is-on");
      rows[(i + 1) % rows.length].classList.add("is-on");
      void document.body.offsetHeight;
      results.push(performance.now() - start);
      performance.mark("repainted");
    }
    // The frame that draws the last repaint.
    await new Promise((done) => requestAnimationFrame(done));
    await new Promise((done) => requestAnimationFrame(done));
    return results;
  }, repaints);
  const events = session && (await endTrace(session));
  await page.close();
  return { times, events };
}

async function startTrace(context, page) {
  const session = await context.newCDPSession(page);
  session.events = [];
  session.on("Tracing.dataCollected", (message) => session.events.push(...message.value));
  const categories = ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing"];
  await session.send("Tracing.start", { traceConfig: { includedCategories: categories }, transferMode: "ReportEvents" });
  return session;
}

async function endTrace(session) {
  const complete = new Promise((done) => session.once("Tracing.tracingComplete", done));
  await session.send("Tracing.end");
  await complete;
  return session.events;
}

// Per repaint: the thread time of each step on the renderer's main thread, the forced style and
// layout inside the timed part, the rest in the frame that follows it up to the next repaint;
// raster on the worker threads.
function splitTrace(events) {
  const marks = (name) => events.filter((e) => e.name === name).map((e) => e.ts).sort((a, b) => a - b);
  const [starts, ends] = [marks("repaint"), marks("repainted")];
  const first = events.find((e) => e.name === "repaint");
  const onMain = (e) => e.pid === first.pid && e.tid === first.tid;
  const repaintOf = (e) => {
    let i = starts.length - 1;
    while (i >= 0 && starts[i] > e.ts) i -= 1;
    return i;
  };
  const steps = {
    "style recalculation": (e, timed) => timed && onMain(e) && e.name === "UpdateLayoutTree",
    layout: (e, timed) => timed && onMain(e) && e.name === "Layout",
    "pre-paint": (e, timed) => !timed && onMain(e) && e.name === "PrePaint",
    paint: (e, timed) => !timed && onMain(e) && e.name === "Paint",
    "layerize and commit": (e, timed) => !timed && onMain(e) && (e.name === "Layerize" || e.name === "Commit"),
    "raster (worker threads)": (e) => !onMain(e) && e.name === "RasterTask",
  };
  const split = Object.fromEntries(Object.keys(steps).map((name) => [name, starts.map(() => 0)]));
  const counts = { restyled: [], laidOut: [], objects: [] };
  // A layer's paint is traced inside its parent's: count only the outermost.
  let paintEnd = 0;
  for (const e of [...events].sort((a, b) => a.ts - b.ts)) {
    const i = repaintOf(e);
    if (e.ph !== "X" || i < 0) continue;
    if (e.name === "Paint" && onMain(e)) {
      if (e.ts < paintEnd) continue;
      paintEnd = e.ts + e.dur;
    }
    const timed = e.ts <= ends[i];
    for (const [name, belongs] of Object.entries(steps)) if (belongs(e, timed)) split[name][i] += (e.tdur ?? e.dur) / 1000;
    if (timed && onMain(e) && e.name === "UpdateLayoutTree") counts.restyled.push(e.args.elementCount);
    if (timed && onMain(e) && e.name === "Layout") {
      counts.laidOut.push(e.args.beginData.dirtyObjects);
      counts.objects.push(e.args.beginData.totalObjects);
    }
  }
  return { split, counts };
}

if (process.argv.includes("--trace")) {
  const harness = await startHarness();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
    const { events } = await homeRepaints(context, harness.origin, true);
    const { split, counts } = splitTrace(events);
    console.log("home repaint with 200 servers, traced, thread time per repaint:");
    for (const [name, times] of Object.entries(split)) console.log(`  ${name}: ${spread(times, 3)}`);
    const median = (values) => at(values, 0.5);
    console.log(`  elements restyled: median ${median(counts.restyled)}; layout objects: median ` +
      `${median(counts.laidOut)} marked of ${median(counts.objects)}`);
  } finally {
    await browser.close();
    await harness.close();
  }
  process.exit(0);
}

const home = await makeHome();
const client = run(home);
const harness = await startHarness();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const paints = await firstPaints(context, await waitForAddress(home, client));
  const { times: repaint } = await homeRepaints(context, harness.origin, false);

  console.log(`first paint after the document is served: ${spread(paints.firstPaint, 1)} (goal ≤ 100 ms)`);
  console.log(`  waiting for the render-blocking style sheet: ${spread(paints.styleSheetWait, 1)}`);
  console.log(`    of which the bridge's time to its first byte: ${spread(paints.firstByte, 1)}`);
  console.log(`  Chromium's work once it is in: ${spread(paints.afterStyleSheet, 1)}`);
  console.log(`home repaint with 200 servers, style and layout: ${spread(repaint, 2)}, ` +
    `90th percentile ${at(repaint, 0.9).toFixed(2)} ms (goal ≤ 2 ms)`);
} finally {
  await browser.close();
  await harness.close();
  await stop(client);
  await removeHome(home);
}
