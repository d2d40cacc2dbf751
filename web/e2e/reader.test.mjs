// The reading application in a real browser against the real server: one library, one feed
// subscribed from the command line and a second one added through the page. The tests run in
// order and each picks up the library where the previous one left it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  cli,
  eventually,
  launchBrowser,
  missingPrerequisite,
  rss,
  screenshot,
  serve,
  startSite,
  tempDir,
} from "./harness.mjs";

const HOUR = 3_600_000;
const now = Date.now();

const HARBOUR = {
  title: "Harbour Notes",
  items: [
    {
      title: "Tides at the old pier",
      path: "/posts/tides",
      published: new Date(now - 1 * HOUR),
      // What the sanitiser must take out: a script, an event handler, a script address.
      html:
        '<p>The tide came in <strong>early</strong> today.</p>' +
        "<script>document.title = 'script ran'</script>" +
        '<p onclick="document.title = \'handler ran\'">Fishing boats waited.</p>' +
        '<p><a href="/posts/tides-more">More about tides</a> <a href="javascript:alert(1)">a trap</a></p>',
    },
    {
      title: "Gulls and their habits",
      path: "/posts/gulls",
      published: new Date(now - 2 * HOUR),
      html: "<p>Gulls are loud.</p>",
    },
    {
      title: "The lighthouse keeper's log",
      path: "/posts/lighthouse",
      published: new Date(now - 72 * HOUR),
      html: "<p>The lamp was lit at dusk.</p>",
    },
  ],
};

const MEADOW = {
  title: "Meadow Letters",
  items: [
    { title: "Clover in June", path: "/meadow/clover", published: new Date(now - 3 * HOUR), html: "<p>Clover.</p>" },
    { title: "Bees at work", path: "/meadow/bees", published: new Date(now - 5 * HOUR), html: "<p>Bees.</p>" },
  ],
};

const T = { timeout: 30_000 };

describe("reading application", () => {
  let site, library, server, browser, page;
  const pageErrors = [];

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    site = await startSite({
      "/feed.xml": (base) => ["application/rss+xml", rss({ ...HARBOUR, site: base })],
      "/meadow.xml": (base) => ["application/rss+xml", rss({ ...MEADOW, site: `${base}/meadow` })],
    });
    library = await tempDir("larkspindle-e2e-lib-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/feed.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close().catch(() => {});
    await server?.stop(2_000);
    await site?.close();
    await library?.remove();
  }, { timeout: 30_000 });

  // The sidebar is everything outside the main panel, whose header names the scope as well.
  const sidebarButton = (name) => page.locator("li:not(main li)").getByRole("button", { name, exact: true });
  const sidebarRow = (name) =>
    page.locator("li:not(main li)").filter({ has: page.getByRole("button", { name, exact: true }) });
  // The text of the count badge of a sidebar row, "" when it shows none.
  const sidebarCount = (name) =>
    sidebarRow(name).evaluate((li) =>
      [...li.children].filter((c) => c.tagName === "DIV" && /^\d+$/.test(c.textContent ?? "")).map((c) => c.textContent).join(""),
    );
  const expectCount = (name, count) =>
    eventually(async () => assert.equal(await sidebarCount(name), count === 0 ? "" : String(count), `count of ${name}`));
  const articleRows = () => page.locator("main li.article-row");
  const articleLink = (title) => page.locator("main li.article-row a").filter({ hasText: title });
  const pageHeading = () => page.locator("main h1:not(header h1)");
  const readerContent = () => page.locator("main article .reading");

  test("the sidebar shows the subscribed feed with its unread count and the list its articles", T, async () => {
    await page.goto(server.url);
    await expectCount(HARBOUR.title, 3);
    await expectCount("Unread", 3);
    await eventually(async () => assert.equal(await articleRows().count(), 3));
    const titles = await page.locator("main li.article-row h3").allTextContents();
    assert.deepEqual(titles, HARBOUR.items.map((i) => `Unread: ${i.title}`), "newest first, all unread");
    assert.equal(await pageHeading().innerText(), "All articles");
    await eventually(async () => assert.equal(await page.title(), "(3) All articles — larkspindle"));
  });

  test("opening an article shows the sanitised content and marks it read", T, async () => {
    await articleLink(HARBOUR.items[0].title).click();
    await page.waitForURL(/\/feeds\/[^/]+\/[^/]+$/);
    await eventually(async () => assert.equal(await page.locator("main article h1").innerText(), HARBOUR.items[0].title));
    const content = readerContent();
    assert.match(await content.innerText(), /The tide came in early today\./);
    assert.match(await content.innerText(), /Fishing boats waited\./);
    assert.equal(await content.locator("script").count(), 0, "script removed");
    assert.equal(await content.locator("[onclick]").count(), 0, "event handler removed");
    assert.equal(await content.locator('a[href^="javascript:"]').count(), 0, "script address removed");
    assert.equal(await content.getByRole("link", { name: "a trap" }).count(), 0);
    const trap = content.getByText("a trap");
    assert.equal(await trap.evaluate((el) => getComputedStyle(el).textDecorationLine), "none", "shown as plain text");
    const more = content.getByRole("link", { name: "More about tides" });
    assert.equal(await more.getAttribute("href"), `${site.base}/posts/tides-more`, "relative link made absolute");
    assert.equal(await more.getAttribute("target"), "_blank");
    assert.match((await more.getAttribute("rel")) ?? "", /noopener/);
    assert.doesNotMatch(await page.title(), /ran/, "nothing from the feed ran");
    assert.ok(await page.getByRole("link", { name: /^Read on 127\.0\.0\.1/ }).isVisible());

    // Opening it read it: the counts drop and the toolbar offers the way back.
    await expectCount(HARBOUR.title, 2);
    await expectCount("Unread", 2);
    assert.ok(await page.getByRole("button", { name: "Mark as unread" }).isVisible());
    await screenshot(page, "reader");
  });

  test("starring and marking unread from the reader update the sidebar and reach the server", T, async () => {
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expectCount("Starred", 1);
    await page.getByRole("button", { name: "Unstar" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Unstar" }).getAttribute("aria-pressed"), "true");

    // The library agrees after a reload, so the changes reached the server.
    await page.reload();
    await page.getByRole("button", { name: "Unstar" }).waitFor();
    await page.getByRole("button", { name: "Mark as unread" }).waitFor();
    await expectCount("Starred", 1);
    await expectCount(HARBOUR.title, 2);

    await page.keyboard.press("m");
    await expectCount(HARBOUR.title, 3);
    await expectCount("Unread", 3);
    await page.getByRole("button", { name: "Mark as read" }).waitFor();

    await sidebarButton("Starred").click();
    await page.waitForURL(/\/starred$/);
    await eventually(async () => assert.equal(await articleRows().count(), 1));
    assert.match(await articleRows().first().innerText(), /Tides at the old pier/);

    // Unstarring in the Starred list takes the row away.
    await articleRows().first().getByRole("button", { name: "Unstar" }).click();
    await eventually(async () => assert.equal(await articleRows().count(), 0));
    await expectCount("Starred", 0);
    await page.getByText("Nothing starred yet").waitFor();
  });

  test("j and k move the selection, Enter opens, j in the reader opens the next, Escape goes back", T, async () => {
    await sidebarButton(HARBOUR.title).click();
    await page.waitForURL(/\/feeds\/[^/]+$/);
    const listUrl = page.url();
    await eventually(async () => assert.equal(await articleRows().count(), 3));
    const selected = () => page.locator("main li.article-row a[data-selected]");
    const selectedTitle = async () => (await selected().count()) === 0 ? null : (await selected().locator("h3").textContent()).replace(/^Unread: /, "");

    assert.equal(await selectedTitle(), null, "nothing selected at first");
    await page.keyboard.press("j");
    assert.equal(await selectedTitle(), HARBOUR.items[0].title, "j selects the first");
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    assert.equal(await selectedTitle(), HARBOUR.items[2].title, "j stops at the last");
    await page.keyboard.press("k");
    assert.equal(await selectedTitle(), HARBOUR.items[1].title);

    await page.keyboard.press("Enter");
    await eventually(async () => assert.equal(await page.locator("main article h1").innerText(), HARBOUR.items[1].title));
    await page.keyboard.press("j");
    await eventually(async () => assert.equal(await page.locator("main article h1").innerText(), HARBOUR.items[2].title));

    await page.keyboard.press("Escape");
    await page.waitForURL(listUrl);
    await eventually(async () => assert.equal(await selectedTitle(), HARBOUR.items[2].title, "the list remembers the keyboard's article"));
    // Both articles opened by keyboard were read on opening; the first is still unread.
    await expectCount(HARBOUR.title, 1);
  });

  test("the settings page shows the AI switch, whose key entry sends nothing until a key is given", T, async () => {
    const writes = [];
    const onRequest = (request) => {
      if (request.method() !== "GET" && request.url().includes("/api/settings")) writes.push(request.url());
    };
    page.on("request", onRequest);
    try {
      await sidebarButton("Settings").click();
      await page.waitForURL(/\/settings$/);
      assert.equal(await pageHeading().innerText(), "Settings");
      await eventually(async () => assert.equal(await page.title(), "(1) Settings — larkspindle"));
      const ai = page.getByRole("switch", { name: "AI features" });
      await eventually(async () => assert.equal(await ai.isEnabled(), true));
      assert.equal(await ai.getAttribute("aria-checked"), "false");

      await ai.click();
      await page.getByText("Paste your Orrinbay API key to finish.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Turn on" }).isDisabled(), true, "no key typed yet");
      await screenshot(page, "settings");
      await ai.click();
      await page.getByText("Paste your Orrinbay API key to finish.").waitFor({ state: "hidden" });
      assert.deepEqual(writes, [], "switching without a key sends nothing");
    } finally {
      page.off("request", onRequest);
    }
  });

  test("the add-feed dialog subscribes to a second feed and shows its list", T, async () => {
    await page.getByRole("button", { name: "Add a feed or folder" }).click();
    await page.getByRole("menuitem", { name: "Add feed" }).click();
    const dialog = page.getByRole("dialog", { name: "Add a feed" });
    await dialog.waitFor();
    const address = dialog.getByRole("textbox", { name: "Site or feed address" });
    const submit = dialog.getByRole("button", { name: "Add feed" });
    await address.fill("   ");
    assert.equal(await submit.isDisabled(), true, "blanks cannot be submitted");
    await address.fill(`${site.base}/meadow.xml`);
    await submit.click();
    await dialog.waitFor({ state: "hidden" });

    await expectCount(MEADOW.title, 2);
    await page.waitForURL(/\/feeds\/meadow-letters$/);
    await eventually(async () => assert.equal(await articleRows().count(), 2));
    assert.equal(await pageHeading().innerText(), MEADOW.title);
    await expectCount("Unread", 3);
    await expectCount(HARBOUR.title, 1);

    await sidebarButton("All articles").click();
    await page.waitForURL(`${server.url}/`);
    await eventually(async () => assert.equal(await articleRows().count(), 5));
    await screenshot(page, "all-articles");
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });

  test("serve stops cleanly on SIGTERM while the page is still connected", T, async () => {
    const exit = await server.stop(10_000);
    assert.deepEqual(exit, { code: 0, signal: null }, `serve's log:\n${server.log()}`);
  });
});
