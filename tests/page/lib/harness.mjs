// Serves frontend/ as the shell does, but with a scripted bridge in place of the real back end,
// so a test can show any screen or sheet with sample states and content. Test code only.
import { createServer } from "node:http";
import { after, before } from "node:test";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumFlags, outputDir } from "./client.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, "../../../frontend");
const runtimePath = "/__mirtal/runtime.js";

const types = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

export const states = {
  boot: { ready: false, phase: "idle", version: "0.6.12", site: "mirtalvpn.com" },
  signIn: { ready: true, logged_in: false, phase: "idle", version: "0.6.12", site: "mirtalvpn.com" },
  home: { ready: true, logged_in: true, phase: "idle", version: "0.6.12", site: "mirtalvpn.com" },
};

// The shell puts its runtime ahead of the page's first script; so does the harness.
function withRuntime(html) {
  const at = html.indexOf("<script");
  return `${html.slice(0, at)}<script src="${runtimePath}"></script>\n${html.slice(at)}`;
}

export async function startHarness() {
  const bridge = await readFile(join(here, "browser/scripted-bridge.js"));
  const server = createServer(async (req, res) => {
    const answer = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(body);
    };
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://harness").pathname);
    } catch {
      return answer(400, "text/plain", "bad address");
    }
    if (path === runtimePath) return answer(200, types[".js"], bridge);
    const file = resolve(frontendDir, path === "/" ? "index.html" : path.slice(1));
    if (!file.startsWith(frontendDir + sep)) return answer(404, "text/plain", "not found");
    try {
      const body = await readFile(file);
      const type = types[extname(file)] || "application/octet-stream";
      answer(200, type, file.endsWith("index.html") ? withRuntime(body.toString()) : body);
    } catch {
      answer(404, "text/plain", "not found");
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

// The scripted bridge and a browser for one suite's tests: started before its first test and
// closed after its last. Read them from the returned object inside the tests.
export function sampleSuite() {
  const suite = {};
  before(async () => {
    suite.harness = await startHarness();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.harness?.close();
  });
  return suite;
}

export function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumFlags });
}

const screenOf = (state) => (!state.ready ? "screen-boot" : state.logged_in ? "screen-home" : "screen-auth");

// A page showing the given state, with the sample content helpers (window.__samples) loaded;
// page.stray collects its stray requests from the first one on.
export async function openSample(context, origin, state) {
  const page = await context.newPage();
  page.stray = strayRequests(page, origin);
  await page.addInitScript((sample) => {
    window.__sampleState = sample;
  }, state);
  await page.addInitScript({ path: join(here, "browser/sample-content.js") });
  await page.goto(origin);
  await page.waitForSelector(`#${screenOf(state)}:not([hidden])`);
  return page;
}

// Collects the page's requests that leave its origin (no fonts, images or scripts from outside)
// or that its origin cannot answer (a file the document names but the folder lacks).
export function strayRequests(page, origin) {
  const stray = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith("data:")) stray.push(`outside: ${url}`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400) stray.push(`${response.status()}: ${response.url()}`);
  });
  return stray;
}

// Saves a screenshot under build/page-screenshots and names it in the test output.
export async function shoot(page, name, t) {
  await mkdir(outputDir, { recursive: true });
  const path = join(outputDir, `${name}.png`);
  await page.screenshot({ path });
  t.diagnostic(`screenshot: ${path}`);
  return path;
}

// Resolves after the page has drawn n more frames.
export function frames(page, n = 2) {
  return page.evaluate(
    (count) =>
      new Promise((done) => {
        const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : done());
        step(count);
      }),
    n,
  );
}

// Resolves once the page's running CSS transitions have ended, so that a screenshot shows a
// state's look and not a moment of the fade into it.
export function transitionsEnded(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation instanceof CSSTransition)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
}

// A signed-in snapshot with the given keys on top.
export const signedIn = (extra = {}) => ({ ...states.home, ...extra });

// Sends one snapshot to the controller, as the back end's "state" event does.
export const emit = (page, state) => page.evaluate((s) => window.__bridge.emit(s), state);

// The arguments of every call of a bound method so far, oldest first.
export const callsOf = (page, name) =>
  page.evaluate((n) => window.__bridge.calls.filter((c) => c.name === n).map((c) => c.args), name);

// Text and own visibility (the hidden attribute) of the elements with the given ids.
export const look = (page, ids) =>
  page.evaluate(
    (list) => Object.fromEntries(list.map((id) => [id, { text: document.getElementById(id).textContent, shown: !document.getElementById(id).hidden }])),
    ids,
  );
