// Starts the real client in headless shell mode and opens its page in Chromium.
import { execFileSync, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.MIRTAL_BINARY || resolve(here, "../../../build/mirtalvpn");
// Screenshots for people to look at, kept with the build.
export const outputDir = resolve(here, "../../../build/page-screenshots");

export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A fresh home for one client: its own config, cache, data and runtime folders, so nothing
// of the user's (or of another test) is read or left behind.
export async function makeHome() {
  const root = await mkdtemp(join(tmpdir(), "mirtal-page-"));
  const dirs = {
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_RUNTIME_DIR: join(root, "runtime"),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { mode: 0o700 });
  return {
    root,
    env: {
      ...dirs,
      MIRTAL_SHELL: "headless",
      MIRTAL_UI_URL_FILE: join(root, "ui-url"),
      // No privileged service of the machine is asked: a connect in TUN mode finds none.
      MIRTAL_PIPE: join(dirs.XDG_RUNTIME_DIR, "service.sock"),
    },
  };
}

// Whom a test run by root hands the client to, as a desktop user runs it: a client run as root
// runs its own core only from its protected install folder. Null for anyone else.
export function ordinaryUser() {
  if (process.getuid() !== 0) return null;
  const id = (flag) => Number(execFileSync("id", [flag, "nobody"], { encoding: "utf8" }).trim());
  return { uid: id("-u"), gid: id("-g") };
}

// Gives the home, and what is already in it, to the user the client will run as.
export function handHomeTo(home, user) {
  execFileSync("chown", ["-R", `${user.uid}:${user.gid}`, home.root]);
  home.env.HOME = home.root;
}

// The client with these arguments; `user` (from ordinaryUser) runs it as that user.
export function run(home, args = [], extraEnv = {}, user = null) {
  const [program, programArgs] = user
    ? ["/usr/bin/setpriv", [`--reuid=${user.uid}`, `--regid=${user.gid}`, "--clear-groups", "--", binary, ...args]]
    : [binary, args];
  const child = spawn(program, programArgs, {
    env: { ...process.env, ...home.env, ...extraEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolveExit) => child.on("exit", (code, signal) => resolveExit({ code, signal })));
  return child;
}

// The one-time address the client writes once its bridge serves.
export async function waitForAddress(home, child, timeoutMs = 15000) {
  let ended = null;
  child.exited.then((status) => (ended = status));
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (ended) throw new Error(`client ended early (${JSON.stringify(ended)}):\n${child.output}`);
    try {
      const text = (await readFile(home.env.MIRTAL_UI_URL_FILE, "utf8")).trim();
      if (text) return text;
    } catch {
      // not written yet
    }
    await sleep(50);
  }
  throw new Error(`no address from the client within ${timeoutMs} ms:\n${child.output}`);
}

// Ends the client as a service manager would and waits for it; kills it if it hangs.
export async function stop(child, timeoutMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exited;
  child.kill("SIGTERM");
  const status = await Promise.race([child.exited, sleep(timeoutMs).then(() => null)]);
  if (status) return status;
  child.kill("SIGKILL");
  await child.exited;
  throw new Error("client did not end on SIGTERM");
}

export async function openBrowser(home) {
  return chromium.launchPersistentContext(join(home.root, "chromium"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1000, height: 640 },
  });
}

export async function removeHome(home) {
  await rm(home.root, { recursive: true, force: true });
}
