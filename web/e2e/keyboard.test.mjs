// The page used from the keyboard: focused controls keep the keys they use, dialogs and menus
// keep Escape, the hidden sidebar leaves the tab order, the reading loop keeps its place, focus
// comes back after the dialogs, and what a screen reader is told. The tests run in order on one
// library and each picks up where the previous one left it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cli, closeAll, eventually, launchBrowser, missingPrerequisite, openAddDialog, rss, serve, startSite, tempDir } from "./harness.mjs";

const MINUTE = 60_000;
const T = { timeout: 30_000 };
const ARTICLES = 70;
const COLUMNS = 40;
const DEPTH = 60;

const wideTable =
  "<table><tr>" +
  Array.from({ length: COLUMNS }, (_, c) => `<th>Column ${c + 1}</th>`).join("") +
  "</tr><tr>" +
  Array.from({ length: COLUMNS }, (_, c) => `<td>reading-${c + 1}-of-the-tide-gauge</td>`).join("") +
  "</tr></table>";
const deepList = "<ul><li>level ".repeat(DEPTH) + "deepest item" + "</li></ul>".repeat(DEPTH);

describe("the page by keyboard", () => {
  let site, library, server, browser, page;
  const pageErrors = [];
  let round = 1;
  const start = Date.now();
  // Round 1 has ARTICLES articles; each later round adds two newer ones.
  const tideItems = () =>
    Array.from({ length: ARTICLES + (round - 1) * 2 }, (_, i) => {
      const n = ARTICLES + (round - 1) * 2 - i;
      return {
        title: `Tide table ${n}`,
        path: `/tide/${n}`,
        published: new Date(start - (ARTICLES + 10 - n) * MINUTE),
        html: n === 1 ? `<p>The wide one.</p>${wideTable}${deepList}` : `<p>Tide ${n}.</p>`,
      };
    });

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    site = await startSite({
      "/tide.xml": (base) => ["application/rss+xml", rss({ title: "Tide Tables", site: base, items: tideItems() })],
      "/moor.xml": (base) => [
        "application/rss+xml",
        rss({ title: "Moor Notes", site: `${base}/moor`, items: [{ title: "Heather", path: "/moor/1", published: new Date(start), html: "<p>Heather.</p>" }] }),
      ],
    });
    library = await tempDir("larkspindle-e2e-keyboard-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/tide.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
  }, { timeout: 60_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  const rows = () => page.locator("main li.article-row");
  const selectedTitle = async () => {
    const selected = page.locator("main li.article-row a[data-selected] h2");
    return (await selected.count()) === 0 ? null : (await selected.textContent()).replace(/^Unread: /, "");
  };
  const readerTitle = () => page.locator("main article h1").innerText();
  const nav = () => page.locator("nav[aria-label=Sidebar]");
  // What has the focus: its tag, role, accessible-ish name, and whether it is in the sidebar or a row.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return {
        tag: el?.tagName ?? null,
        label: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "",
        inSidebar: Boolean(el?.closest("nav[aria-label=Sidebar]")),
        row: el?.closest("li.article-row")?.querySelector("h2")?.textContent?.replace(/^Unread: /, "") ?? null,
        role: el?.getAttribute("role") ?? null,
      };
    });
  const path = () => new URL(page.url()).pathname;

  test("a first Tab reaches the skip link, which takes the keyboard to the articles", T, async () => {
    await page.goto(server.url);
    await eventually(async () => assert.equal(await rows().count(), 50));
    await page.keyboard.press("Tab");
    const link = await focused();
    assert.equal(link.tag, "A");
    assert.equal(link.label, "Skip to articles");
    await page.keyboard.press("Enter");
    await eventually(async () => assert.equal((await focused()).row, "Tide table 70"));
    // The selection follows the focus, and the list's keys go on from there.
    assert.equal(await selectedTitle(), "Tide table 70");
    await page.keyboard.press("j");
    await eventually(async () => assert.equal((await focused()).row, "Tide table 69"));
  });

  test("the selected row shows the keyboard's focus and its star is named with its article", T, async () => {
    const link = page.locator("main li.article-row a[data-selected]");
    const ring = await link.evaluate((el) => getComputedStyle(el).boxShadow);
    assert.match(ring, /\b[1-9]\d*px/, `a visible ring on the focused selected row: ${ring}`);
    const row = rows().filter({ has: page.locator("a[data-selected]") });
    assert.equal(await row.getByRole("button", { name: "Star: Tide table 69", exact: true }).count(), 1);
  });

  test("Enter on a focused control is the control's; on a row it opens that row", T, async () => {
    // With a row selected, Enter on a sidebar entry, on the scope switcher or on a button acts
    // on that control and opens no article.
    assert.equal(await selectedTitle(), "Tide table 69");
    await nav().getByRole("button", { name: "Starred", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(`${server.url}/starred`);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.waitForURL(`${server.url}/unread`);
    await nav().getByRole("button", { name: "All articles", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(`${server.url}/`);
    await eventually(async () => assert.equal(await rows().count(), 50));

    const switcher = page.locator("main header").getByRole("button", { name: "All articles" });
    await switcher.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.waitFor();
    assert.equal(path(), "/");
    // The arrows move through the menu, which stays open; the list keeps its selection.
    await page.keyboard.press("j");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal((await focused()).role, "menuitem");
    assert.ok(await menu.isVisible(), "the menu is still open");
    assert.equal(await selectedTitle(), null, "the list selection did not move");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(path(), "/");
    assert.equal((await focused()).label, "All articles");

    // With the first row selected, Tab to the second and Enter opens the second, as the keyboard's open.
    await page.keyboard.press("j");
    await eventually(async () => assert.equal((await focused()).row, "Tide table 70"));
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal((await focused()).row, "Tide table 69");
    await page.keyboard.press("Enter");
    await eventually(async () => assert.equal(await readerTitle(), "Tide table 69"));
  });

  test("Escape that closes a dialog or a menu stays in the reader", T, async () => {
    const readerPath = path();
    await page.keyboard.press("?");
    const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(path(), readerPath, "closing the dialog left the reader");

    await page.locator("main header").getByRole("button", { name: "All articles" }).click();
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(path(), readerPath, "closing the menu left the reader");

    // With nothing left to close, Escape goes back, to the article's row.
    await page.keyboard.press("Escape");
    await page.waitForURL(`${server.url}/`);
    await eventually(async () => assert.equal(await selectedTitle(), "Tide table 69"));
  });

  test("the hidden sidebar leaves the tab order and the accessibility tree", T, async () => {
    await page.keyboard.press("[");
    const toggle = page.locator("main header").getByRole("button", { name: "Toggle Sidebar" });
    await toggle.focus();
    await page.keyboard.press("Shift+Tab");
    assert.equal((await focused()).inSidebar, false, "Shift+Tab from the toggle went into the hidden sidebar");
    const cdp = await browser.context.newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    await cdp.detach();
    const named = nodes.filter((n) => !n.ignored && n.name?.value === "Settings");
    assert.deepEqual(named.map((n) => n.role?.value), [], "the hidden sidebar's Settings is in the accessibility tree");

    await page.keyboard.press("[");
    await nav().getByRole("button", { name: "Settings", exact: true }).focus();
    assert.equal((await focused()).inSidebar, true, "the shown sidebar takes the focus again");
  });

  test("going back from an article read in Unread selects the article after it, and j goes on", T, async () => {
    await page.goto(`${server.url}/unread`);
    await eventually(async () => assert.equal(await rows().count(), 50));
    // The rows before were read on opening; the list starts with the unread ones.
    const unread = (await page.locator("main li.article-row h2").allTextContents()).map((t) => t.replace(/^Unread: /, ""));
    for (let i = 0; i < 30; i++) await page.keyboard.press("j");
    await eventually(async () => assert.equal(await selectedTitle(), unread[29]));
    const stored = page.waitForResponse((r) => r.request().method() === "PATCH");
    await page.keyboard.press("Enter");
    await eventually(async () => assert.equal(await readerTitle(), unread[29]));
    // Opening it read it; the reader goes back once that is stored.
    assert.equal((await stored).status(), 204);
    await page.keyboard.press("Escape");
    await page.waitForURL(`${server.url}/unread`);
    // Once the list has been fetched again the read article has left it.
    await eventually(async () =>
      assert.equal(await page.locator("main li.article-row h2").filter({ hasText: new RegExp(`^${unread[29]}$`) }).count(), 0),
    );
    await eventually(async () => assert.equal(await selectedTitle(), unread[30]));
    assert.equal((await focused()).row, unread[30]);
    await page.keyboard.press("j");
    await eventually(async () => assert.equal(await selectedTitle(), unread[31]));
  });

  test("two s presses in one task leave the article as it was, on the page and on the server", T, async () => {
    const title = await selectedTitle();
    const patches = [];
    page.on("requestfinished", (request) => {
      if (request.method() === "PATCH") patches.push(request.postData());
    });
    await page.evaluate(() => {
      for (let i = 0; i < 2; i++) {
        document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "s", bubbles: true, cancelable: true }));
      }
    });
    await eventually(async () => assert.equal(patches.length, 2));
    assert.deepEqual(patches.map((p) => JSON.parse(p)), [{ starred: true }, { starred: false }]);
    const { items } = await (await fetch(`${server.url}/api/items?starred=true`)).json();
    assert.deepEqual(items, [], "nothing is starred on the server");
    const row = rows().filter({ has: page.locator("a[data-selected]") });
    await eventually(async () => assert.equal(await row.getByRole("button", { name: `Star: ${title}`, exact: true }).count(), 1));
  });

  test("a refresh and its new articles are announced politely", T, async () => {
    const status = page.locator('[role=status][aria-live=polite]').filter({ hasText: /refresh/i });
    const said = [];
    await page.exposeFunction("__said", (text) => said.push(text));
    await page.evaluate(() => {
      const watch = new MutationObserver(() => {
        for (const el of document.querySelectorAll("[role=status][aria-live=polite]")) {
          if (el.textContent) window.__said(el.textContent);
        }
      });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    round = 2;
    await page.keyboard.press("r");
    await eventually(async () => assert.ok(said.includes("Refreshing feeds"), said.join(" | ")));
    await eventually(async () => assert.ok(said.some((s) => /^Feeds refreshed\. 2 new articles\.$/.test(s)), said.join(" | ")));
    assert.equal(await status.count(), 1);
  });

  test("a wide table scrolls in its own box and deep lists stay inside the reader", T, async () => {
    const slug = (await (await fetch(`${server.url}/api/items?feed=tide-tables&limit=200`)).json()).items.find((i) => i.title === "Tide table 1").slug;
    await page.goto(`${server.url}/feeds/tide-tables/${slug}`);
    await page.locator("main article .reading table").waitFor();
    const scroller = page.locator("main div.overflow-y-auto").first();
    const sizes = await scroller.evaluate((el) => {
      const table = el.querySelector(".reading table");
      const box = table.parentElement;
      const column = el.querySelector("article").getBoundingClientRect();
      const deepest = [...el.querySelectorAll(".reading li")].at(-1);
      const range = document.createRange();
      range.selectNodeContents(deepest);
      const text = [...range.getClientRects()].at(-1);
      return {
        scroller: [el.scrollWidth, el.clientWidth],
        box: [box.scrollWidth, box.clientWidth, box.getBoundingClientRect().right, box.tabIndex],
        column: column.right,
        deepest: [text.left, text.right],
      };
    });
    assert.ok(sizes.scroller[0] <= sizes.scroller[1], `the reader scrolls sideways: ${sizes.scroller}`);
    assert.ok(sizes.box[0] > sizes.box[1], "the table's box scrolls");
    assert.ok(sizes.box[2] <= sizes.column, "the table's box fits the column");
    assert.equal(sizes.box[3], 0, "the keyboard can reach the table's box to scroll it");
    assert.ok(sizes.deepest[1] <= sizes.column, `the deepest list item ends past the column: ${sizes.deepest} > ${sizes.column}`);
  });

  test("focus comes back after the add dialog and the removal confirmation", T, async () => {
    await page.goto(server.url);
    await eventually(async () => assert.equal(await rows().count(), 50));
    const dialog = await openAddDialog(page);
    // Escape gives the focus back to the control that opened the menu.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await eventually(async () => assert.equal((await focused()).label, "Add a feed or folder"));

    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "Add feed" }).waitFor();
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.keyboard.type(`${site.base}/moor.xml`);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    // The focus is on the new feed's row, first its placeholder and then the feed itself.
    await eventually(async () => assert.equal(await path(), "/feeds/moor-notes"));
    await eventually(async () => assert.deepEqual(await focused(), { tag: "BUTTON", label: "Moor Notes", inSidebar: true, row: null, role: null }));

    const options = nav().getByRole("button", { name: "Options for Moor Notes" });
    const confirm = page.getByRole("alertdialog", { name: "Unsubscribe from Moor Notes?" });
    const openConfirmation = async () => {
      await options.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menuitem", { name: "Unsubscribe…" }).waitFor();
      // The menu takes End once its items have the focus.
      await eventually(async () => {
        await page.keyboard.press("End");
        assert.equal((await focused()).label, "Unsubscribe…");
      });
      await page.keyboard.press("Enter");
      await confirm.waitFor();
    };
    await openConfirmation();
    await confirm.getByRole("button", { name: "Cancel" }).focus();
    await page.keyboard.press("Enter");
    await confirm.waitFor({ state: "detached" });
    await eventually(async () => assert.equal((await focused()).label, "Options for Moor Notes"));

    await openConfirmation();
    await confirm.getByRole("button", { name: "Unsubscribe" }).focus();
    await page.keyboard.press("Enter");
    await confirm.waitFor({ state: "detached" });
    await nav().getByRole("button", { name: "Moor Notes", exact: true }).waitFor({ state: "detached" });
    const after = await focused();
    assert.equal(after.inSidebar, true, `the focus fell to ${after.tag}`);
    assert.equal(after.label, "Tide Tables");
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
