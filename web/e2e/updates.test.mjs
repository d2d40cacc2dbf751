// Changes made ahead of the server's answer while other answers are still on their way, the
// keyboard in an open article, and the sidebar fetches that a refresh of many feeds asks for.
// Route hooks hold answers back to open the windows in which these meet.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cli, closeAll, eventually, gate, launchBrowser, missingPrerequisite, rss, serve, startSite, tempDir } from "./harness.mjs";

const MINUTE = 60_000;
const T = { timeout: 30_000 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 60 articles: a first page of 50 and a second of 10. The second to fourth are long enough to scroll.
const ARTICLES = 60;
const longText = (n) =>
  Array.from({ length: 60 }, (_, p) => `<p>Paragraph ${p + 1} of entry ${n}: the ferry left late and the gulls followed it.</p>`).join("") +
  "<pre><code>" + "wide code line ".repeat(40) + "</code></pre>";

describe("changes made while answers are on their way", () => {
  let site, library, server, browser, page;
  const pageErrors = [];
  let items;

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const start = Date.now();
    const entries = Array.from({ length: ARTICLES }, (_, i) => ({
      title: `Ferry log ${i + 1}`,
      path: `/ferry/${i + 1}`,
      published: new Date(start - (i + 1) * MINUTE),
      html: i >= 1 && i <= 3 ? longText(i + 1) : `<p>Entry ${i + 1}.</p>`,
    }));
    site = await startSite({ "/ferry.xml": (base) => ["application/rss+xml", rss({ title: "Ferry Log", site: base, items: entries })] });
    library = await tempDir("larkspindle-e2e-updates-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/ferry.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
    const first = await (await fetch(`${server.url}/api/items?feed=ferry-log`)).json();
    items = first.items;
  }, { timeout: 60_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  const rows = () => page.locator("main li.article-row");
  const readerTitle = () => page.locator("main article h1").innerText();
  const articleUrl = (item) => `${server.url}/feeds/ferry-log/${encodeURIComponent(item.slug)}`;

  test("j works in an article opened while its list was on its way, which reading it cancelled", T, async () => {
    // The list answer arrives 600 ms late; the article itself at once, and opening it marks it read.
    await page.route(/\/api\/items\?/, async (route) => {
      await sleep(600);
      await route.continue();
    });
    try {
      await page.goto(articleUrl(items[1]));
      await eventually(async () => assert.equal(await readerTitle(), "Ferry log 2"));
      await page.getByRole("button", { name: "Mark as unread" }).waitFor();
      // j does nothing until the list is there; it must come without any other prompt.
      await eventually(
        async () => {
          if (page.url() === articleUrl(items[1])) await page.keyboard.press("j");
          assert.equal(page.url(), articleUrl(items[2]));
        },
        { interval: 250 },
      );
      await eventually(async () => assert.equal(await readerTitle(), "Ferry log 3"));
    } finally {
      await page.unroute(/\/api\/items\?/);
    }
  });

  test("the keyboard scrolls the open article and going back puts it on the article's row", T, async () => {
    const scroller = page.locator("main div.overflow-y-auto").first();
    const top = () => scroller.evaluate((el) => el.scrollTop);
    const bottom = () => scroller.evaluate((el) => el.scrollHeight - el.clientHeight);
    await page.getByRole("button", { name: "Mark as unread" }).waitFor();
    assert.equal(await top(), 0);

    // Each key moves the article the way the browser moves a page; none is cancelled by the page.
    const steps = [
      ["ArrowDown", (before, after) => after > before],
      ["PageDown", (before, after) => after > before + 200],
      ["Space", (before, after) => after > before + 200],
      ["ArrowUp", (before, after) => after < before],
      ["End", (_before, after, end) => Math.abs(after - end) < 2],
      ["PageUp", (before, after) => after < before - 200],
      ["Home", (_before, after) => after === 0],
    ];
    // Where the scroll rests: the browser may still be easing the key before's scroll.
    const rest = async () => {
      let last = await top();
      for (;;) {
        await sleep(100);
        const now = await top();
        if (now === last) return now;
        last = now;
      }
    };
    for (const [key, moved] of steps) {
      const before = await rest();
      await page.keyboard.press(key);
      const end = await bottom();
      await eventually(async () => assert.ok(moved(before, await top(), end), `${key}: from ${before} to ${await top()}`));
    }
    // The code block takes the focus and scrolls sideways from the keyboard.
    const code = page.locator("main article .reading pre").first();
    assert.equal(await code.getAttribute("tabindex"), "0");
    await code.focus();
    await page.keyboard.press("ArrowRight");
    await eventually(async () => assert.ok((await code.evaluate((el) => el.scrollLeft)) > 0, "the code block scrolled"));

    await page.keyboard.press("Escape");
    await page.waitForURL(`${server.url}/feeds/ferry-log`);
    // The article opened with j is the list's selection, with the focus on its row.
    const focused = () => page.evaluate(() => document.activeElement?.closest("li.article-row")?.querySelector("h2")?.textContent ?? null);
    await eventually(async () => assert.equal(await focused(), "Ferry log 3"));
    const selected = rows().filter({ has: page.locator("a[aria-current=true]") });
    assert.equal(await selected.count(), 1);
    assert.equal(await selected.locator("h2").textContent(), "Ferry log 3");
    await page.keyboard.press("j");
    await eventually(async () => assert.equal(await focused(), "Unread: Ferry log 4"));
  });

  test("a star given while the next page is on its way leaves the list loading to its end", T, async () => {
    const nextPage = gate();
    let held = 0;
    await page.route(/\/api\/items\?.*cursor=/, async (route) => {
      if (held++ === 0) await nextPage.wait();
      await route.continue();
    });
    try {
      await eventually(async () => assert.equal(await rows().count(), 50));
      const scroller = page.locator("main div.overflow-y-auto").first();
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await eventually(async () => assert.equal(held, 1, "the next page was asked for"));
      const last = rows().nth(49);
      await last.hover();
      await last.getByRole("button", { name: /^Star: / }).click();
      await last.getByRole("button", { name: "Unstar" }).waitFor();
      nextPage.open();
      // The page-end marker stays in view, so nothing but the change itself can ask again.
      await eventually(async () => assert.equal(await rows().count(), ARTICLES));
      assert.equal(await rows().nth(ARTICLES - 1).locator("h2").textContent(), `Unread: Ferry log ${ARTICLES}`);
    } finally {
      await page.unroute(/\/api\/items\?.*cursor=/);
    }
  });

  test("the browser's find reaches a loaded row far out of view", T, async () => {
    const scroller = page.locator("main div.overflow-y-auto").first();
    await scroller.evaluate((el) => (el.scrollTop = 0));
    // What the find bar searches: the text of the document, rows out of view included.
    const found = await page.evaluate(() => {
      if (!window.find("Ferry log 58", false, false, true)) return null;
      return window.getSelection()?.anchorNode?.parentElement?.closest("li.article-row")?.querySelector("h2")?.textContent ?? null;
    });
    assert.equal(found, "Unread: Ferry log 58");
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});

// A refresh of many feeds: every refreshed feed asks for the sidebar again, and the counts follow
// about once a second.
const FEEDS = 40;

describe("the sidebar while many feeds are refreshed", () => {
  let site, library, server, browser, page;
  let round = 1;

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const start = Date.now();
    // Each feed gains an article per round; each answer takes a while, so the batch lasts seconds.
    const feed = (n) => async (base) => {
      await sleep(round > 1 ? 100 : 0);
      const entries = Array.from({ length: round + 1 }, (_, i) => ({
        title: `Buoy ${n} reading ${i + 1}`,
        path: `/buoy/${n}/${i + 1}`,
        published: new Date(start - (n * 100 + i) * MINUTE),
        html: `<p>Reading ${i + 1}.</p>`,
      }));
      return ["application/rss+xml", rss({ title: `Buoy ${n}`, site: `${base}/buoy/${n}`, items: entries })];
    };
    site = await startSite(Object.fromEntries(Array.from({ length: FEEDS }, (_, n) => [`/buoy/${n}.xml`, feed(n)])));
    library = await tempDir("larkspindle-e2e-sidebar-");
    const db = `${library.dir}/library.db`;
    const outlines = Array.from({ length: FEEDS }, (_, n) => `<outline type="rss" text="Buoy ${n}" xmlUrl="${site.base}/buoy/${n}.xml"/>`);
    const opml = `${library.dir}/buoys.opml`;
    const { writeFile } = await import("node:fs/promises");
    await writeFile(opml, `<?xml version="1.0"?><opml version="2.0"><head/><body>${outlines.join("")}</body></opml>`);
    await cli(["--db", db, "import", opml]);
    await cli(["--db", db, "refresh"], { timeout: 60_000 });
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
  }, { timeout: 90_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  const unreadCount = () =>
    page
      .locator("li:not(main li)")
      .filter({ has: page.getByRole("button", { name: "Unread", exact: true }) })
      .evaluate((li) => [...li.children].find((c) => c.tagName === "DIV" && /^\d+$/.test(c.textContent ?? ""))?.textContent ?? "");
  const serverUnread = async () => (await (await fetch(`${server.url}/api/sidebar`)).json()).total_unread;

  test("its fetches start about once a second, one at a time, and the counts follow the last event", { timeout: 60_000 }, async (t) => {
    await page.goto(server.url);
    await eventually(async () => assert.equal(await unreadCount(), String(FEEDS * 2)));

    // Every sidebar answer takes 300 ms, as a large library's does on a busy machine.
    let asked = 0;
    let inFlight = 0;
    let most = 0;
    await page.route("**/api/sidebar", async (route) => {
      asked++;
      most = Math.max(most, ++inFlight);
      try {
        await sleep(300);
        await route.continue();
      } finally {
        inFlight--;
      }
    });
    try {
      round = 2;
      const began = Date.now();
      const answer = await fetch(`${server.url}/api/refresh`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: "{}",
      });
      assert.deepEqual(await answer.json(), { scheduled: FEEDS });
      await eventually(async () => assert.equal(await serverUnread(), FEEDS * 3), { timeout: 30_000 });
      const done = Date.now();
      await eventually(async () => assert.equal(await unreadCount(), String(FEEDS * 3)), { timeout: 5_000, interval: 50 });
      const late = Date.now() - done;
      const seconds = (done - began) / 1000;
      t.diagnostic(
        `refreshing ${FEEDS} feeds over ${seconds.toFixed(1)} s asked for the sidebar ${asked} times, at most ${most} at once; ` +
          `counts current ${late} ms after the server's`,
      );
      assert.equal(most, 1, "one sidebar fetch at a time");
      assert.ok(asked <= Math.ceil(seconds) + 2, `${asked} sidebar fetches in ${seconds.toFixed(1)} s`);
      assert.ok(late < 1_000, `counts current ${late} ms after the last change`);
    } finally {
      await page.unroute("**/api/sidebar");
    }
  });
});
