// Figures of a long list at a reader's pace, printed and not judged: `j` held over 5,000 rows,
// then a refresh with 6,000 rows loaded, each at full speed and with the page's CPU slowed three
// times. For each: the longest task of the main thread, the list requests made and the rows
// drawn. Not part of the suite (`npm run bench:e2e`); it needs the built binary.
import { closeAll, eventually, missingPrerequisite } from "./harness.mjs";
import { stationsBench } from "./bench-stations.mjs";

const FEEDS = 61;
const PER_FEED = 100;
const GROWING = 20;
const PRESSES = 5_000;
const ms = (n) => `${Math.round(n)} ms`;

const missing = missingPrerequisite();
if (missing) throw new Error(`cannot run: ${missing}`);

let round = 1;
// The first GROWING stations gain one report a round.
const reports = (n) => PER_FEED + (n < GROWING ? round - 1 : 0);
let site, library, server, browser;
try {
  let page, cdp;
  ({ site, library, server, browser, page, cdp } = await stationsBench({ feeds: FEEDS, reports, prefix: "larkspindle-bench-pace-" }));
  let requests = 0;
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/api/items") requests++;
  });
  const rows = () => page.locator("main li.article-row").count();
  const scroller = page.locator("main div.overflow-y-auto").first();
  const measure = async (label, slowdown, run) => {
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    await page.evaluate(() => (window.__longTasks = []));
    requests = 0;
    const began = Date.now();
    await run();
    const seconds = (Date.now() - began) / 1000;
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    const tasks = await page.evaluate(() => window.__longTasks);
    const longest = tasks.length ? Math.max(...tasks) : 0;
    console.log(
      `${label}${slowdown > 1 ? `, CPU ${slowdown}x slower` : ""}: ${seconds.toFixed(1)} s; longest task ${ms(longest)} ` +
        `(${tasks.length} over 50 ms); ${requests} list requests; ${await rows()} rows drawn (goal: no task over 50 ms)`,
    );
  };
  const fresh = async () => {
    await page.goto(server.url);
    await page.locator("main li.article-row").first().waitFor();
    await page.waitForTimeout(1_000);
  };

  for (const slowdown of [1, 3]) {
    await fresh();
    await measure(`j held over ${PRESSES} rows`, slowdown, async () => {
      for (let i = 0; i < PRESSES; i++) await page.keyboard.press("j");
      await page.waitForTimeout(1_000);
    });
  }

  const unread = async () => (await (await fetch(`${server.url}/api/sidebar`)).json()).total_unread;
  for (const slowdown of [1, 3]) {
    await fresh();
    await eventually(async () => {
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      if ((await rows()) < 6_000) throw new Error("still loading");
    }, { timeout: 600_000, interval: 200 });
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.waitForTimeout(1_000);
    round++;
    const expected = (await unread()) + GROWING;
    await measure(`a refresh with ${await rows()} rows loaded`, slowdown, async () => {
      await fetch(`${server.url}/api/refresh`, { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
      await eventually(async () => {
        if ((await unread()) !== expected) throw new Error("batch still running");
      }, { timeout: 300_000, interval: 200 });
      // The list's fetch and redraw after the batch's end.
      await page.waitForTimeout(3_000);
    });
  }
} finally {
  await closeAll({ browser, server, site, library });
}
