// A suite against the real back end: a fresh home, the fake service, the headless client pointed
// at it, and Chromium on the client's page, showing the sign-in screen. suite.page is that page;
// suite.stray collects its requests that leave the bridge's origin.
import { after, before } from "node:test";
import { makeHome, openBrowser, removeHome, run, stop, waitForAddress } from "./client.mjs";
import { strayRequests } from "./harness.mjs";
import { startService } from "./service.mjs";

export function liveSuite() {
  const suite = {};
  before(async () => {
    suite.home = await makeHome();
    suite.service = await startService(suite.home);
    suite.client = run(suite.home, [], suite.service.env);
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
    if (suite.home) await removeHome(suite.home);
  });
  return suite;
}
