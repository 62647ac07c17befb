// Measures the page in Chromium: the first paint after the document is served by the real
// client's bridge (build/mirtalvpn, headless), and one full repaint of the home screen with a
// 200-server list in the page-test harness (style and layout of a phase change, a moved
// selection and new texts). Goals on the development machine: first paint within 100 ms,
// repaint within 2 ms.
//   node bench/page_paint.mjs      (needs tests/page's node_modules: cd tests/page && npm ci)
import { makeHome, removeHome, run, stop, waitForAddress } from "../tests/page/lib/client.mjs";
import { launchBrowser, openSample, startHarness, states } from "../tests/page/lib/harness.mjs";

const loads = 15;
const repaints = 60;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const home = await makeHome();
const client = run(home);
const harness = await startHarness();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const bridge = new URL(await waitForAddress(home, client)).origin;

  const firstPaints = [];
  for (let i = 0; i < loads; i += 1) {
    const page = await context.newPage();
    await page.goto(bridge);
    await page.waitForFunction(() => performance.getEntriesByName("first-paint").length > 0);
    firstPaints.push(
      await page.evaluate(() => {
        const [navigation] = performance.getEntriesByType("navigation");
        return performance.getEntriesByName("first-paint")[0].startTime - navigation.responseEnd;
      }),
    );
    await page.close();
  }

  const page = await openSample(context, harness.origin, states.home);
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

  console.log(`first paint after the document is served: median ${median(firstPaints).toFixed(1)} ms over ${loads} loads (goal ≤ 100 ms)`);
  console.log(`home repaint with 200 servers, style and layout: median ${median(times).toFixed(2)} ms, worst ${Math.max(...times).toFixed(2)} ms over ${repaints} (goal ≤ 2 ms)`);
} finally {
  await browser.close();
  await harness.close();
  await stop(client);
  await removeHome(home);
}
