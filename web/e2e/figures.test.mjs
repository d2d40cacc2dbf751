// Figures of the page on a library of 5,000 articles, printed and not judged: how long the first
// list takes to be drawn once its data has arrived, and what long tasks Chromium reports while
// the whole list is loaded and scrolled. The tests check that the list is complete and that the
// keyboard reaches rows beyond those drawn at first.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { writeFile } from "node:fs/promises";
import { cli, closeAll, eventually, launchBrowser, missingPrerequisite, rss, serve, startSite, tempDir } from "./harness.mjs";

const ARTICLES = 5_000;
const MINUTE = 60_000;

// Installed before the page's own code: long tasks, and the moment the first rows are drawn.
// Waiting for the page to tell is done on its console: polling it would run the driver's own
// script on the page's main thread while the figures are taken.
function watchPage(DRAWN) {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  // Notes when rows first arrive under `root` and when the frame that shows them is painted: a
  // message posted from its animation frame arrives after that paint.
  window.__watchRows = (root) => {
    window.__rowsDrawn = undefined;
    const rows = new MutationObserver((records) => {
      const isRow = (n) => n instanceof Element && (n.matches("li.article-row") || n.querySelector("li.article-row"));
      if (!records.some((r) => [...r.addedNodes].some(isRow))) return;
      rows.disconnect();
      window.__rowsInserted = performance.now();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          window.__rowsDrawn = performance.now();
          console.debug(DRAWN);
        };
        channel.port2.postMessage(null);
      });
    });
    rows.observe(root, { childList: true, subtree: true });
  };
  document.addEventListener("DOMContentLoaded", () => window.__watchRows(document.body));
}

const DRAWN = "figures: rows drawn";
const rowsDrawn = (page) => page.waitForEvent("console", { predicate: (m) => m.text() === DRAWN, timeout: 20_000 });
const ms = (n) => `${n.toFixed(1)} ms`;
const summary = (tasks) =>
  tasks.length === 0
    ? "no long tasks"
    : `${tasks.length} long task(s), ${ms(tasks.reduce((s, t) => s + t.duration, 0))} in all, longest ${ms(Math.max(...tasks.map((t) => t.duration)))}`;

describe("figures on a library of 5,000 articles", () => {
  let site, library, server, browser, page;

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const start = Date.now();
    const items = Array.from({ length: ARTICLES }, (_, i) => ({
      title: `Logbook entry ${i + 1}`,
      path: `/log/${i + 1}`,
      published: new Date(start - (i + 1) * MINUTE),
      html: `<p>Entry ${i + 1} of the logbook: wind, tide and the boats that came in.</p>`,
    }));
    site = await startSite({ "/log.xml": (base) => ["application/rss+xml", rss({ title: "Logbook", site: base, items })] });
    library = await tempDir("larkspindle-e2e-figures-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/log.xml`], { timeout: 120_000 });
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.addInitScript(watchPage, DRAWN);
  }, { timeout: 180_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  const rows = () => page.locator("main li.article-row");

  test("the first list is drawn once its data has arrived", { timeout: 30_000 }, async (t) => {
    const drawn = rowsDrawn(page);
    await page.goto(server.url);
    await drawn;
    const figures = await page.evaluate(() => {
      const list = performance.getEntriesByType("resource").find((e) => new URL(e.name).pathname === "/api/items");
      return { arrived: list?.responseEnd ?? null, inserted: window.__rowsInserted, drawn: window.__rowsDrawn };
    });
    assert.notEqual(figures.arrived, null, "the list was asked for");
    assert.equal(await rows().first().locator("h2").textContent(), "Unread: Logbook entry 1");
    t.diagnostic(
      `first list on start-up: data arrived at ${ms(figures.arrived)}, rows in the document ${ms(figures.inserted - figures.arrived)} later, ` +
        `drawn ${ms(figures.drawn - figures.arrived)} after the data arrived (goal: within 100 ms)`,
    );

    // The same for a list opened once the page runs: the unread list, which nothing has asked for yet.
    await page.evaluate(() => window.__watchRows(document.querySelector("main")));
    const opened = rowsDrawn(page);
    await page.locator("li:not(main li)").getByRole("button", { name: "Unread", exact: true }).click();
    await opened;
    const later = await page.evaluate(() => {
      const list = performance.getEntriesByType("resource").find((e) => e.name.includes("/api/items?unread=true"));
      return { arrived: list?.responseEnd ?? null, inserted: window.__rowsInserted, drawn: window.__rowsDrawn };
    });
    assert.notEqual(later.arrived, null, "the unread list was asked for");
    assert.equal(await page.locator("main h1:not(header h1)").innerText(), "Unread");
    t.diagnostic(
      `list opened later: rows in the document ${ms(later.inserted - later.arrived)} and drawn ` +
        `${ms(later.drawn - later.arrived)} after its data arrived (goal: within 100 ms)`,
    );
  });

  test("the whole list loads page by page and scrolls from top to bottom", { timeout: 150_000 }, async (t) => {
    const scroller = page.locator("main div.overflow-y-auto").first();
    const loadStart = Date.now();
    await page.evaluate(() => (window.__longTasks = []));
    // Keeping the end of the list in view keeps the paging marker there, which asks for the next
    // page each time one arrives, until no marker follows the rows.
    await scroller.evaluate(
      (el) =>
        new Promise((resolve, reject) => {
          let height = 0;
          let grown = performance.now();
          const frame = (now) => {
            if (!el.querySelector("[role=list] + div.h-px")) return resolve();
            if (el.scrollHeight !== height) [height, grown] = [el.scrollHeight, now];
            if (now - grown > 15_000) return reject(new Error(`stuck at ${height} px`));
            el.scrollTop = el.scrollHeight;
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );
    const loadTasks = await page.evaluate(() => window.__longTasks);
    const loadSeconds = (Date.now() - loadStart) / 1000;

    // One animation frame per step, as a fast wheel or trackpad fling would scroll.
    await scroller.evaluate((el) => (el.scrollTop = 0));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.evaluate(() => (window.__longTasks = []));
    const scroll = await scroller.evaluate(
      (el) =>
        new Promise((resolve) => {
          const step = 3_000;
          const gaps = [];
          let last = performance.now();
          const frame = (now) => {
            gaps.push(now - last);
            last = now;
            if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
              resolve({ frames: gaps.length, worst: Math.max(...gaps.slice(1)), height: el.scrollHeight, top: el.scrollTop });
              return;
            }
            el.scrollTop += step;
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );
    const scrollTasks = await page.evaluate(() => window.__longTasks);
    assert.ok(scroll.top > 0 && scroll.frames > 100, "the list was scrolled to its end");

    // Every article once, in order: the rows drawn while the list is walked a view at a time.
    await scroller.evaluate((el) => (el.scrollTop = 0));
    const titles = await scroller.evaluate(
      (el) =>
        new Promise((resolve) => {
          const seen = new Set();
          const frame = () => {
            for (const h of el.querySelectorAll("li.article-row h2")) seen.add(h.textContent);
            if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return resolve([...seen]);
            el.scrollTop += el.clientHeight;
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
    );
    assert.deepEqual(titles, Array.from({ length: ARTICLES }, (_, i) => `Unread: Logbook entry ${i + 1}`));

    t.diagnostic(`loading ${ARTICLES} articles in ${ARTICLES / 50} pages took ${loadSeconds.toFixed(1)} s: ${summary(loadTasks)}`);
    t.diagnostic(
      `scrolling ${Math.round(scroll.height / 1000)}k px in ${scroll.frames} frames: ${summary(scrollTasks)} (goal: none); ` +
        `longest frame ${ms(scroll.worst)}`,
    );
  });

  test("j walks past the rows drawn at first and keeps the selection in view", { timeout: 30_000 }, async () => {
    const scroller = page.locator("main div.overflow-y-auto").first();
    await scroller.evaluate((el) => (el.scrollTop = 0));
    for (let i = 0; i < 60; i++) await page.keyboard.press("j");
    const selected = page.locator("main li.article-row").filter({ has: page.locator("a[data-selected]") });
    await eventually(async () => assert.equal(await selected.locator("h2").textContent(), "Unread: Logbook entry 60"));
    const [row, view] = await Promise.all([selected.boundingBox(), scroller.boundingBox()]);
    assert.ok(row.y >= view.y && row.y + row.height <= view.y + view.height, "the selected row is inside the view");
  });
});

// Start-up on a large library: from the start of the navigation to the first article rows drawn,
// with what the time went to on the way.
const FEEDS = 400;
const PER_FEED = 45;

describe(`figures on a library of ${FEEDS} feeds and ${FEEDS * PER_FEED} articles`, () => {
  let site, library, server, browser, page;

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const start = Date.now();
    const feed = (n) => (base) => {
      const items = Array.from({ length: PER_FEED }, (_, i) => ({
        title: `Station ${n + 1}, report ${i + 1}`,
        path: `/station/${n + 1}/${i + 1}`,
        published: new Date(start - (i * FEEDS + n + 1) * MINUTE),
        html: `<p>Report ${i + 1} of station ${n + 1}: pressure falling, wind backing south-west.</p>`,
      }));
      return ["application/rss+xml", rss({ title: `Station ${n + 1}`, site: `${base}/station/${n + 1}`, items })];
    };
    site = await startSite(Object.fromEntries(Array.from({ length: FEEDS }, (_, n) => [`/station/${n + 1}.xml`, feed(n)])));
    library = await tempDir("larkspindle-e2e-large-");
    const db = `${library.dir}/library.db`;
    const opml = `${library.dir}/stations.opml`;
    const outlines = Array.from({ length: FEEDS }, (_, n) => `<outline type="rss" text="Station ${n + 1}" xmlUrl="${site.base}/station/${n + 1}.xml"/>`);
    await writeFile(opml, `<?xml version="1.0"?><opml version="2.0"><head/><body>${outlines.join("")}</body></opml>`);
    await cli(["--db", db, "import", opml], { timeout: 60_000 });
    await cli(["--db", db, "refresh"], { timeout: 170_000 });
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.addInitScript(watchPage, DRAWN);
  }, { timeout: 240_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  // One start-up: the times since the navigation started, in ms.
  const startUp = async (go) => {
    const drawn = rowsDrawn(page);
    await go();
    await drawn;
    return page.evaluate(async () => {
      await document.fonts.ready;
      const resources = performance.getEntriesByType("resource");
      const end = (test) => resources.find((e) => test(new URL(e.name)))?.responseEnd ?? null;
      const paints = Object.fromEntries(performance.getEntriesByType("paint").map((e) => [e.name, e.startTime]));
      const tasks = window.__longTasks.filter((t) => t.start < window.__rowsDrawn);
      return {
        script: end((u) => /^\/assets\/index-.*\.js$/.test(u.pathname)),
        sidebar: end((u) => u.pathname === "/api/sidebar"),
        list: end((u) => u.pathname === "/api/items"),
        font: end((u) => u.pathname.endsWith(".woff2")),
        firstPaint: paints["first-contentful-paint"] ?? null,
        tasks: tasks.map((t) => [Math.round(t.start), Math.round(t.duration)]),
        drawn: window.__rowsDrawn,
      };
    });
  };
  const line = (f) =>
    `rows drawn at ${ms(f.drawn)} (goal: under 500 ms); main script in at ${ms(f.script)}, first paint ${ms(f.firstPaint ?? NaN)}, ` +
    `sidebar answer ${ms(f.sidebar)}, list answer ${ms(f.list)}, font ${f.font === null ? "not asked for" : ms(f.font)}; ` +
    `long tasks before the rows [start, ms]: ${JSON.stringify(f.tasks)}`;

  test("the first article rows are drawn soon after the navigation starts", { timeout: 60_000 }, async (t) => {
    const cold = await startUp(() => page.goto(server.url));
    assert.equal(await page.locator("main li.article-row").first().locator("h2").textContent(), "Unread: Station 1, report 1");
    t.diagnostic(`start-up, nothing cached: ${line(cold)}`);
    const warm = [];
    for (let i = 0; i < 5; i++) warm.push(await startUp(() => page.reload()));
    warm.sort((a, b) => a.drawn - b.drawn);
    t.diagnostic(`start-up, median of ${warm.length} reloads: ${line(warm[2])}`);
    await eventually(async () =>
      assert.equal(await page.locator("li:not(main li)").filter({ hasText: /^Station \d+/ }).count(), FEEDS, "every feed in the sidebar"),
    );
  });
});
