// A long list at a reader's real pace: a held `j` on a slowed page, going back from a run of
// reading in Unread, new articles arriving while the list is at its top, and a refresh with the
// whole list loaded. The selected row stays drawn and in view throughout, pages are asked for
// only as it nears their end, and a refresh asks for its new articles rather than every page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closeAll, eventually, openLog } from "./harness.mjs";

const FIRST = 1_200;
const NEW = 20;
const PAGE = 50;
const T = { timeout: 90_000 };

describe("a long list at a reader's pace", () => {
  let log, server, browser, page;
  const listRequests = [];

  before(async () => {
    log = await openLog({
      name: "Harbour",
      first: FIRST,
      room: 2 * NEW,
      html: (n) => `<p>Entry ${n}: the tide turned at the outer mark and two boats came in under sail.</p>`,
      prefix: "larkspindle-e2e-pace-",
      addTimeout: 60_000,
    });
    ({ server, browser, page } = log);
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/api/items") listRequests.push(request.url());
    });
  }, { timeout: 120_000 });

  after(() => closeAll(log ?? {}), { timeout: 30_000 });

  const rows = () => page.locator("main li.article-row");
  const scroller = () => page.locator("main div.overflow-y-auto").first();
  // Where the selected row stands in the scroller: null when none is drawn.
  const selectedBox = () =>
    scroller().evaluate((el) => {
      const row = el.querySelector("li.article-row a[data-selected]");
      if (!row) return null;
      const box = row.getBoundingClientRect();
      const view = el.getBoundingClientRect();
      return {
        top: Math.round(box.top - view.top),
        bottom: Math.round(box.bottom - view.top),
        height: el.clientHeight,
        title: row.querySelector("h2").textContent.replace(/^Unread: /, ""),
        focused: document.activeElement === row,
      };
    });
  const assertInView = (box, what) => {
    assert.ok(box, `${what}: no selected row drawn`);
    assert.ok(box.top >= -1 && box.bottom <= box.height + 1, `${what}: the selected row is at ${box.top}..${box.bottom} of ${box.height}`);
  };

  test("a held j on a slowed page keeps the selection drawn, and asks only for the pages it reaches", T, async () => {
    const cdp = await browser.context.newCDPSession(page);
    await page.goto(`${server.url}/feeds/harbour-log`);
    await eventually(async () => assert.equal(await rows().count(), PAGE));
    listRequests.length = 0;
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    // Between presses, whether a selected row is drawn.
    const presses = 400;
    let undrawn = 0;
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press("j");
      if (i % 10 === 9 && (await selectedBox()) === null) undrawn++;
    }
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    await cdp.detach();
    assert.equal(undrawn, 0, `no selected row drawn at ${undrawn} of ${presses / 10} looks`);

    await page.waitForTimeout(500);
    const box = await selectedBox();
    assertInView(box, "after the held key");
    const reached = Number(/(\d+)$/.exec(box.title)[1]);
    const index = FIRST - reached;
    assert.ok(index > PAGE, `the selection stayed on the first page (${box.title})`);
    // The pages the selection has reached, one fetched ahead of it, and no more.
    const needed = Math.ceil((index + 6) / PAGE);
    assert.ok(listRequests.length <= needed, `${listRequests.length} list requests for a selection at row ${index + 1}`);
    assert.ok((await rows().count()) <= (needed + 1) * PAGE, `${await rows().count()} rows drawn`);
  });

  test("back from a run of reading in Unread, the handed-on row stays in view as the read ones fold away", T, async () => {
    await page.goto(`${server.url}/unread`);
    await eventually(async () => assert.equal(await rows().count(), PAGE));
    for (let i = 0; i < 4; i++) await page.keyboard.press("j");
    await eventually(async () => assert.equal((await selectedBox())?.title, `Harbour log ${FIRST - 3}`));
    await page.keyboard.press("Enter");
    const readerTitle = () => page.locator("main article h1").innerText();
    await eventually(async () => assert.equal(await readerTitle(), `Harbour log ${FIRST - 3}`));
    for (let i = 1; i <= 25; i++) {
      await page.keyboard.press("j");
      await eventually(async () => assert.equal(await readerTitle(), `Harbour log ${FIRST - 3 - i}`));
    }
    await eventually(async () => {
      const { items } = await (await fetch(`${server.url}/api/items?feed=harbour-log&unread=true`)).json();
      assert.equal(items[3].title, `Harbour log ${FIRST - 29}`, "the reads are stored");
    });
    await page.keyboard.press("u");
    await page.waitForURL(`${server.url}/unread`);
    // The read rows leave once the list is fetched again, and the selection goes on after them.
    await eventually(async () => assert.equal(await rows().filter({ hasText: `Harbour log ${FIRST - 28}` }).count(), 0));
    await eventually(async () => assert.equal((await selectedBox())?.title, `Harbour log ${FIRST - 29}`));
    // Once the rows have folded away.
    await page.waitForTimeout(1_000);
    const box = await selectedBox();
    assertInView(box, "after going back");
    assert.ok(box.focused, "the selected row has the focus");
  });

  test("new articles above a list at its top leave the selected row where it was", T, async () => {
    await page.goto(`${server.url}/feeds/harbour-log`);
    await eventually(async () => assert.equal(await rows().count(), PAGE));
    for (let i = 0; i < 3; i++) await page.keyboard.press("j");
    await eventually(async () => assert.equal((await selectedBox())?.title, `Harbour log ${FIRST - 2}`));
    assert.equal(await scroller().evaluate((el) => el.scrollTop), 0);
    const before = await selectedBox();

    log.total = FIRST + NEW;
    await page.keyboard.press("r");
    await eventually(async () => assert.equal(await rows().first().locator("h2").textContent(), `Unread: Harbour log ${FIRST + NEW}`), { timeout: 30_000 });
    await page.waitForTimeout(500);
    const after = await selectedBox();
    assert.equal(after.title, before.title);
    assert.ok(Math.abs(after.top - before.top) <= 2, `the selected row moved from ${before.top} to ${after.top} px`);
  });

  test("a refresh with every page loaded asks only for the new articles and keeps the loaded rows", T, async () => {
    await page.goto(`${server.url}/feeds/harbour-log`);
    await eventually(async () => {
      await scroller().evaluate((el) => (el.scrollTop = el.scrollHeight));
      assert.equal(await rows().count(), log.total);
    }, { timeout: 60_000, interval: 200 });
    await scroller().evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    listRequests.length = 0;

    log.total += NEW;
    await page.keyboard.press("r");
    await eventually(async () => assert.equal(await rows().first().locator("h2").textContent(), `Unread: Harbour log ${log.total}`), { timeout: 30_000 });
    // Whatever the refresh asks for after its first answer.
    await page.waitForTimeout(1_000);
    assert.ok(listRequests.length <= 2, `${listRequests.length} list requests for ${NEW} new articles over ${log.total - NEW} loaded rows`);
    assert.equal(await rows().count(), log.total);
    assert.equal(await rows().last().locator("h2").textContent(), "Unread: Harbour log 1");
  });

  test("the page raised no errors", () => {
    assert.deepEqual(log.pageErrors.map(String), []);
  });
});
