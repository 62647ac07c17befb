// Starts the fake VPN service program and reads the settings that point a client at it.
import { spawn } from "node:child_process";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { stop } from "./client.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const program = process.env.MIRTAL_DEVSERVICE || resolve(here, "../../../build/mirtal-devservice");

// `node` (from startNode): the served configurations lead to that VPN node. The diagnostic
// reports the service receives are written to the result's `reports` folder.
export async function startService(home, node = null, timeoutMs = 15000) {
  const envFile = join(home.root, "service.env");
  const reports = join(home.root, "reports");
  await mkdir(reports, { recursive: true });
  const nodeArgs = node ? ["--node-port", String(node.port), "--node-uuid", node.uuid] : [];
  const args = ["--env-file", envFile, "--ca-file", join(home.root, "ca.pem"), "--report-dir", reports, ...nodeArgs];
  const child = spawn(program, args, {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      const text = await readFile(envFile, "utf8");
      if (text.includes("MIRTAL_CA_FILE=")) {
        const env = Object.fromEntries(text.trim().split("\n").map((line) => line.split(/=(.*)/s).slice(0, 2)));
        return { child, env, reports, stop: () => stop(child) };
      }
    } catch {
      // not written yet
    }
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error(`the fake service did not start:\n${child.output}`);
}
