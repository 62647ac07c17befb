// A suite against the real back end: a fresh home, the fake service, the headless client pointed
// at it, and Chromium on the client's page, showing the sign-in screen. suite.page is that page;
// suite.stray collects its requests that leave the bridge's origin.
// With `connecting`, the service's configurations lead to a real v2ray node and the client can
// connect through it: run by root, the client is handed to an ordinary user, as a desktop user
// runs it (a client run as root runs its own core only from its protected install folder).
// No desktop is there to open the web pages the client hands to the system (payment, sign-in):
// an `xdg-open` of the suite's writes them down instead, and suite.opened() lists them.
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before } from "node:test";
import { handHomeTo, makeHome, openBrowser, ordinaryUser, removeHome, run, stop, waitForAddress } from "./client.mjs";
import { strayRequests } from "./harness.mjs";
import { startNode } from "./node.mjs";
import { startService } from "./service.mjs";

export function liveSuite({ connecting = false } = {}) {
  const suite = {};
  before(async () => {
    suite.home = await makeHome();
    if (connecting) suite.node = await startNode(suite.home);
    suite.service = await startService(suite.home, suite.node);
    const user = connecting ? ordinaryUser() : null;
    const opener = await recordingOpener(suite.home);
    suite.opened = async () => (await readFile(opener.log, "utf8").catch(() => "")).split("\n").filter(Boolean);
    if (user) handHomeTo(suite.home, user);
    suite.client = run(suite.home, [], { ...suite.service.env, PATH: `${opener.folder}:${process.env.PATH}` }, user);
    const address = await waitForAddress(suite.home, suite.client);
    suite.browser = await openBrowser(suite.home);
    suite.page = suite.browser.pages()[0] || (await suite.browser.newPage());
    suite.stray = strayRequests(suite.page, new URL(address).origin);
    await suite.page.goto(address);
    await suite.page.waitForSelector("#screen-auth:not([hidden])");
  });
  after(async () => {
    await suite.browser?.close();
    if (suite.client) await stop(suite.client);
    if (suite.service) await suite.service.stop();
    if (suite.node) await suite.node.stop();
    if (suite.home) await removeHome(suite.home);
  });
  return suite;
}

// A folder with an `xdg-open` that appends the address it is given to a log in the home.
async function recordingOpener(home) {
  const folder = join(home.root, "bin");
  const log = join(home.root, "opened");
  await mkdir(folder);
  const script = join(folder, "xdg-open");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  return { folder, log };
}
