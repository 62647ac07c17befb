// A suite against the real back end: a fresh home, the fake service, the headless client pointed
// at it, and Chromium on the client's page, showing the sign-in screen. suite.page is that page;
// suite.stray collects its requests that leave the bridge's origin.
// With `connecting`, the service's configurations lead to a real v2ray node and the client can
// connect through it: run by root, the client is handed to an ordinary user, as a desktop user
// runs it (a client run as root runs its own core only from its protected install folder).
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
    if (user) handHomeTo(suite.home, user);
    suite.client = run(suite.home, [], suite.service.env, user);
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
