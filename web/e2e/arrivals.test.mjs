// New articles arriving while the reader is deep in a list: what is in view stays where it is,
// the rows loaded stay loaded, and the new ones come in above.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closeAll, eventually, openLog } from "./harness.mjs";

// Three pages of 50, 50 and 20; a refresh brings 60 newer ones.
const FIRST = 120;
const NEW = 60;

describe("a list scrolled deep while new articles arrive", () => {
  let log, server, page;

  before(async () => {
    log = await openLog({ name: "Shore", first: FIRST, room: NEW, html: (n) => `<p>${n}.</p>`, prefix: "larkspindle-e2e-arrivals-" });
    ({ server, page } = log);
  }, { timeout: 60_000 });

  after(() => closeAll(log ?? {}), { timeout: 30_000 });

  const rows = () => page.locator("main li.article-row");

  test("the row in view does not move or vanish, and the new rows come in above", { timeout: 60_000 }, async () => {
    await page.goto(`${server.url}/feeds/shore-log`);
    const scroller = page.locator("main div.overflow-y-auto").first();
    await eventually(async () => {
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      assert.equal(await rows().count(), FIRST);
    });
    const watched = rows().filter({ hasText: "Shore log 20" }).first();
    await watched.evaluate((el) => el.scrollIntoView({ block: "center" }));
    // Samples the watched row's place under the scroller's top edge on every frame.
    await scroller.evaluate((el) => {
      const samples = (window.__samples = []);
      const frame = () => {
        const row = [...el.querySelectorAll("li.article-row")].find((li) => li.querySelector("h2").textContent === "Unread: Shore log 20");
        samples.push(row ? Math.round(row.getBoundingClientRect().top - el.getBoundingClientRect().top) : null);
        if (!window.__stop) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });

    log.total = FIRST + NEW;
    const answer = await fetch(`${server.url}/api/refresh`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ feed: "shore-log" }),
    });
    assert.deepEqual(await answer.json(), { scheduled: 1 });
    await eventually(async () => assert.equal(await rows().count(), FIRST + NEW), { timeout: 20_000 });
    // A moment longer, for anything that would still follow the new rows.
    await page.waitForTimeout(500);
    const samples = await page.evaluate(() => ((window.__stop = true), window.__samples));
    const shown = samples.filter((s) => s !== null);
    assert.equal(samples.length - shown.length, 0, `the row was gone for ${samples.length - shown.length} of ${samples.length} frames`);
    assert.ok(Math.max(...shown) - Math.min(...shown) <= 1, `the row moved between ${Math.min(...shown)} and ${Math.max(...shown)} px`);

    await scroller.evaluate((el) => (el.scrollTop = 0));
    assert.equal(await rows().first().locator("h2").textContent(), `Unread: Shore log ${FIRST + NEW}`);
    const titles = await page.locator("main li.article-row h2").allTextContents();
    assert.deepEqual(titles, Array.from({ length: FIRST + NEW }, (_, i) => `Unread: Shore log ${FIRST + NEW - i}`));
  });

  test("the page raised no errors", () => {
    assert.deepEqual(log.pageErrors.map(String), []);
  });
});
