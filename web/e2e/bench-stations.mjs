// The set-up the page's benchmarks share: a site of weather stations, each a feed, imported into
// a temporary library and fetched once, served, and a page that records its long tasks.
import { writeFile } from "node:fs/promises";
import { cli, launchBrowser, rss, serve, startSite, tempDir } from "./harness.mjs";

const MINUTE = 60_000;

/**
 * `feeds` stations, station n (from 0) served at `/station/{n+1}.xml` with the reports 1 to
 * `reports(n)`, newest first, each with a summary of a realistic length. The stations take turns
 * a minute apart, newest first, and a report added later is newer than all before it. Resolves
 * with the site, the library, the server, the browser, a page that keeps its long tasks in
 * `window.__longTasks`, and a CDP session on it; the caller closes them.
 */
export async function stationsBench({ feeds, reports, prefix }) {
  const start = Date.now();
  const first = Array.from({ length: feeds }, (_, n) => reports(n));
  const feed = (n) => (base) => {
    const count = reports(n);
    const items = Array.from({ length: count }, (_, i) => {
      const k = count - i;
      return {
        title: `Station ${n + 1}, report ${k}`,
        path: `/station/${n + 1}/${k}`,
        published: new Date(start + ((k - first[n]) * feeds - n) * MINUTE),
        html: `<p>Report ${k} of station ${n + 1}: pressure falling, wind backing south-west, visibility moderate, sea state rough becoming moderate later.</p>`,
      };
    });
    return ["application/rss+xml", rss({ title: `Station ${n + 1}`, site: `${base}/station/${n + 1}`, items })];
  };
  const site = await startSite(Object.fromEntries(Array.from({ length: feeds }, (_, n) => [`/station/${n + 1}.xml`, feed(n)])));
  const library = await tempDir(prefix);
  const db = `${library.dir}/library.db`;
  const opml = `${library.dir}/stations.opml`;
  const outlines = Array.from({ length: feeds }, (_, n) => `<outline type="rss" text="Station ${n + 1}" xmlUrl="${site.base}/station/${n + 1}.xml"/>`);
  await writeFile(opml, `<?xml version="1.0"?><opml version="2.0"><head/><body>${outlines.join("")}</body></opml>`);
  await cli(["--db", db, "import", opml], { timeout: 120_000 });
  await cli(["--db", db, "refresh"], { timeout: 300_000 });
  const server = await serve(db);
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  const cdp = await browser.context.newCDPSession(page);
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  return { site, library, server, browser, page, cdp };
}
