// A real VPN node for the client to connect to: Debian's v2ray as a vmess server on loopback,
// whose traffic leaves from 127.0.0.2, so that the fake service's whoami tells traffic through
// the VPN (exit "nl-ams-1") from traffic that went straight out.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { writeFile } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { stop } from "./client.mjs";

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolveAccepts) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolveAccepts(true);
    });
    socket.once("error", () => resolveAccepts(false));
  });
}

export async function startNode(home, timeoutMs = 15000) {
  const port = await freePort();
  const uuid = randomUUID();
  const config = join(home.root, "node.json");
  await writeFile(
    config,
    JSON.stringify({
      log: { loglevel: "warning" },
      inbounds: [{ listen: "127.0.0.1", port, protocol: "vmess", settings: { clients: [{ id: uuid, alterId: 0 }] } }],
      outbounds: [{ protocol: "freedom", sendThrough: "127.0.0.2" }],
    }),
  );
  const child = spawn("/usr/bin/v2ray", ["-config", config], { stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && child.exitCode === null) {
    if (await accepts(port)) return { port, uuid, stop: () => stop(child) };
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error(`the v2ray node did not start:\n${child.output}`);
}
