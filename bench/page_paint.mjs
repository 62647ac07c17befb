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
//   node bench/page_paint.mjs      (needs tests/page's node_modules: cd tests/page && npm ci)
// The figures are wall-clock times: a busy machine shows in the spread, so run it when quiet.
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

async function homeRepaints(context, origin) {
  const page = await openSample(context, origin, states.home);
  await page.evaluate(() => window.__samples.fillHome({ phase: "idle", serverCount: 200 }));
  const times = await page.evaluate(async (count) => {
    const rows = [...document.querySelectorAll("#servers .server")];
    const card = document.getElementById("connection-card");
    const phase = document.getElementById("phase");
    const results = [];
    for (let i = 0; i < count; i += 1) {
      await new Promise((done) => requestAnimationFrame(done));
      const start = performance.now();
      const next = i % 2 ? "idle" : "connected";
      card.dataset.phase = next;
      phase.dataset.phase = next;
      phase.textContent = next === "idle" ? "Отключено" : "Подключено";
      rows[i % rows.length].classList.remove("is-on");
      rows[(i + 1) % rows.length].classList.add("is-on");
      void document.body.offsetHeight;
      results.push(performance.now() - start);
    }
    return results;
  }, repaints);
  await page.close();
  return times;
}

const home = await makeHome();
const client = run(home);
const harness = await startHarness();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const paints = await firstPaints(context, await waitForAddress(home, client));
  const repaint = await homeRepaints(context, harness.origin);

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
