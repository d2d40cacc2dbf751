// Figures of a refresh of 400 feeds with the page open, printed and not judged: how often the
// page asks for the sidebar and how many bytes that takes, and the long tasks of the main
// thread while the batch runs, first with the first page of the list loaded and then with
// 1,000 rows, each at full speed and with the page's CPU slowed three times, as on a loaded or
// smaller machine. Not part of the suite (`npm run bench:e2e`); it needs the built binary.
import { closeAll, eventually, missingPrerequisite } from "./harness.mjs";
import { stationsBench } from "./bench-stations.mjs";

const FEEDS = 400;
const ms = (n) => `${Math.round(n)} ms`;

const missing = missingPrerequisite();
if (missing) throw new Error(`cannot run: ${missing}`);

let round = 1;
// Each station has three reports and gains one a round.
const reports = () => 2 + round;
let site, library, server, browser;
try {
  let page, cdp;
  ({ site, library, server, browser, page, cdp } = await stationsBench({ feeds: FEEDS, reports, prefix: "larkspindle-bench-refresh-" }));
  let requests = 0;
  let bytes = 0;
  page.on("response", async (response) => {
    if (new URL(response.url()).pathname !== "/api/sidebar") return;
    requests++;
    bytes += (await response.body().catch(() => Buffer.alloc(0))).length;
  });

  await page.goto(server.url);
  await page.locator("main li.article-row").first().waitFor();
  // Start-up, the whole sidebar drawn included, is not the refresh's.
  await eventually(async () => {
    if ((await page.locator("nav li").filter({ hasText: /^Station \d+/ }).count()) !== FEEDS) throw new Error("sidebar not drawn");
  }, { timeout: 60_000 });
  await page.waitForTimeout(2_000);
  const unread = async () => (await (await fetch(`${server.url}/api/sidebar`)).json()).total_unread;

  const refreshAtSpeeds = async (label) => {
    for (const slowdown of [1, 3]) {
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
      await refresh(slowdown === 1 ? label : `${label}, CPU ${slowdown}x slower`);
    }
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  };
  const refresh = async (label) => {
    round++;
    const expected = (await unread()) + FEEDS;
    await page.evaluate(() => (window.__longTasks = []));
    [requests, bytes] = [0, 0];
    const began = Date.now();
    await fetch(`${server.url}/api/refresh`, { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
    await eventually(async () => {
      if ((await unread()) !== expected) throw new Error("batch still running");
    }, { timeout: 300_000, interval: 200 });
    const seconds = (Date.now() - began) / 1000;
    // The last fetches and redraws after the batch's end.
    await page.waitForTimeout(2_000);
    const tasks = await page.evaluate(() => window.__longTasks);
    const longest = tasks.length ? Math.max(...tasks) : 0;
    const total = tasks.reduce((s, t) => s + t, 0);
    console.log(
      `${label}: batch of ${FEEDS} feeds in ${seconds.toFixed(1)} s; sidebar fetched ${requests} times, ` +
        `${(bytes / 1e6).toFixed(2)} MB; ${tasks.length} long tasks, longest ${ms(longest)}, ${ms(total)} in all ` +
        `(goal: about one sidebar fetch a second, no long task over 50 ms)`,
    );
  };

  await refreshAtSpeeds("first page of the list loaded");
  const scroller = page.locator("main div.overflow-y-auto").first();
  await eventually(async () => {
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    if ((await page.locator("main li.article-row").count()) < 1_000) throw new Error("still loading");
  }, { timeout: 120_000, interval: 200 });
  await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await refreshAtSpeeds(`${await page.locator("main li.article-row").count()} rows loaded`);
} finally {
  await closeAll({ browser, server, site, library });
}
