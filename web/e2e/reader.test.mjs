// The reading application in a real browser against the real server: one library, one feed
// subscribed from the command line and a second one added through the page. The tests run in
// order and each picks up the library where the previous one left it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { readFile } from "node:fs/promises";
import {
  NARROW,
  closeAll,
  cli,
  eventually,
  gate,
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

const DUNES = {
  title: "Dune Diary",
  items: [
    { title: "Wind over the ridge", path: "/dunes/wind", published: new Date(now - 4 * HOUR), html: "<p>Wind.</p>" },
    { title: "Marram grass", path: "/dunes/marram", published: new Date(now - 6 * HOUR), html: "<p>Grass.</p>" },
  ],
};

const T = { timeout: 30_000 };

describe("reading application", () => {
  let site, library, server, browser, page;
  const pageErrors = [];
  // Holds the second feed's answer back so that the pending row can be seen.
  const meadowGate = gate();
  const api = async (path, init) => {
    const res = await fetch(`${server.url}${path}`, init);
    assert.ok(res.ok, `${path}: ${res.status}`);
    return res.json();
  };

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    site = await startSite({
      "/feed.xml": (base) => ["application/rss+xml", rss({ ...HARBOUR, site: base })],
      "/meadow.xml": async (base) => {
        await meadowGate.wait();
        return ["application/rss+xml", rss({ ...MEADOW, site: `${base}/meadow` })];
      },
      "/dunes.xml": (base) => ["application/rss+xml", rss({ ...DUNES, site: `${base}/dunes` })],
    });
    library = await tempDir("larkspindle-e2e-lib-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/feed.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
  }, { timeout: 60_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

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
  const toast = (text) => page.locator("[data-sonner-toast]").filter({ hasText: text });
  const selectedRow = () => page.locator("main li.article-row").filter({ has: page.locator("a[data-selected]") });
  const rowMenu = async (name) => {
    await sidebarRow(name).hover();
    await page.getByRole("button", { name: `Options for ${name}` }).click();
    return page.getByRole("menu");
  };

  test("the sidebar shows the subscribed feed with its unread count and the list its articles", T, async () => {
    await page.goto(server.url);
    await expectCount(HARBOUR.title, 3);
    await expectCount("Unread", 3);
    await eventually(async () => assert.equal(await articleRows().count(), 3));
    const titles = await page.locator("main li.article-row h2").allTextContents();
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
    assert.match(await articleRows().first().textContent(), /Tides at the old pier/);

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
    const selectedTitle = async () => (await selected().count()) === 0 ? null : (await selected().locator("h2").textContent()).replace(/^Unread: /, "");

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

    // m and s act on the selected row of the list.
    await page.keyboard.press("m");
    await expectCount(HARBOUR.title, 2);
    await eventually(async () => assert.match(await selectedRow().locator("h2").textContent(), /^Unread: /));
    await page.keyboard.press("m");
    await expectCount(HARBOUR.title, 1);
    await page.keyboard.press("s");
    await expectCount("Starred", 1);
    assert.equal(await selectedRow().getByRole("button", { name: "Unstar" }).getAttribute("aria-pressed"), "true");
    await page.keyboard.press("s");
    await expectCount("Starred", 0);
    await selectedRow().getByRole("button", { name: /^Star: / }).waitFor();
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

    // Until the site answers, a busy placeholder row named after the host stands in for the feed.
    const pending = sidebarRow("127.0.0.1");
    await pending.waitFor();
    assert.equal(await pending.getAttribute("aria-busy"), "true");
    await page.waitForURL(/\/feeds\/~adding-[0-9a-z]+$/);
    await page.getByRole("status").filter({ hasText: "Looking for the feed on 127.0.0.1…" }).waitFor();
    assert.equal(await sidebarRow(MEADOW.title).count(), 0);
    meadowGate.open();

    await expectCount(MEADOW.title, 2);
    await pending.waitFor({ state: "detached" });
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

  test("a star change that the server refuses rolls back and shows the error", T, async () => {
    // The All articles list starts with the keyboard's article selected.
    await eventually(async () => assert.equal(await selectedRow().count(), 1));
    // Each refused change waits for its own gate, so the state ahead of the answer can be seen.
    const gates = [gate(), gate()];
    let patches = 0;
    await page.route(/\/api\/feeds\/[^/]+\/items\/[^/]+$/, async (route) => {
      if (route.request().method() !== "PATCH") return route.fallback();
      await gates[patches++].wait();
      await route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "database is locked" }) });
    });
    try {
      const title = await selectedRow().locator("h2").textContent();
      await page.keyboard.press("s");
      // Ahead of the answer the star shows and the count rises.
      await selectedRow().getByRole("button", { name: "Unstar" }).waitFor();
      await expectCount("Starred", 1);
      gates[0].open();
      await toast("Database is locked").waitFor();
      await expectCount("Starred", 0);
      const star = selectedRow().getByRole("button", { name: /^Star: / });
      await star.waitFor();
      assert.equal(await star.getAttribute("aria-pressed"), "false");
      assert.equal(await selectedRow().locator("h2").textContent(), title);

      // A refused read change gives the unread counts back as well.
      await expectCount("Unread", 3);
      await page.keyboard.press("m");
      await expectCount("Unread", 4);
      await eventually(async () => assert.match(await selectedRow().locator("h2").textContent(), /^Unread: /));
      gates[1].open();
      await expectCount("Unread", 3);
      await eventually(async () => assert.doesNotMatch(await selectedRow().locator("h2").textContent(), /^Unread: /));
    } finally {
      await page.unroute(/\/api\/feeds\/[^/]+\/items\/[^/]+$/);
    }
    const starred = await api("/api/items?starred=true");
    assert.deepEqual(starred.items, [], "nothing was starred on the server");
  });

  test("an article the feed gains shows up through the event stream without a reload", T, async () => {
    await page.evaluate(() => (window.__sameDocument = true));
    HARBOUR.items.push({ title: "Storm warning", path: "/posts/storm", published: new Date(), html: "<p>Wind from the west.</p>" });
    const answer = await api("/api/refresh", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ feed: "harbour-notes" }),
    });
    assert.deepEqual(answer, { scheduled: 1 });
    await eventually(async () => assert.equal(await articleRows().first().locator("h2").textContent(), "Unread: Storm warning"));
    assert.equal(await articleRows().count(), 6);
    await expectCount(HARBOUR.title, 2);
    await expectCount("Unread", 4);
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "no reload");
  });

  test("mark all as read reads every loaded article of the list", T, async () => {
    await page.getByRole("button", { name: "Mark all as read" }).click();
    await expectCount("Unread", 0);
    await expectCount(HARBOUR.title, 0);
    await expectCount(MEADOW.title, 0);
    await eventually(async () =>
      assert.deepEqual((await page.locator("main li.article-row h2 .sr-only").allTextContents()), [], "no row reads as unread"),
    );
    await eventually(async () => assert.equal(await page.title(), "All articles — larkspindle"));
    const unread = await api("/api/items?unread=true");
    assert.deepEqual(unread.items, []);

    // The Starred list has nothing to mark.
    await sidebarButton("Starred").click();
    await page.waitForURL(/\/starred$/);
    assert.equal(await page.getByRole("button", { name: "Mark all as read" }).isDisabled(), true);
    await screenshot(page, "starred-empty");
  });

  test("folders are created, take a dragged feed and give it back, are renamed and deleted", T, async () => {
    await page.getByRole("button", { name: "Add a feed or folder" }).click();
    await page.getByRole("menuitem", { name: "New folder" }).click();
    const field = page.getByRole("textbox", { name: "Folder name" });
    await field.fill("Coast");
    await field.press("Enter");
    await sidebarButton("Coast").waitFor();

    const order = () =>
      page.locator("li:not(main li)").evaluateAll((lis) => lis.map((li) => li.querySelector("button")?.textContent ?? ""));
    await sidebarRow(MEADOW.title).dragTo(sidebarRow("Coast"));
    await eventually(async () => {
      const { folders } = await api("/api/sidebar");
      assert.deepEqual(folders.map((f) => [f.slug, f.feeds.map((x) => x.slug)]), [["coast", ["meadow-letters"]]]);
    });
    await eventually(async () => {
      const rows = await order();
      const at = rows.indexOf("Coast");
      assert.deepEqual(rows.slice(at, at + 3), ["Coast", MEADOW.title, HARBOUR.title], "the feed sits under its folder");
    });

    await sidebarButton("Coast").click();
    await page.waitForURL(/\/folders\/coast$/);
    assert.equal(await pageHeading().innerText(), "Coast");
    await page.getByText("0 unread in 1 feed", { exact: true }).waitFor();
    await eventually(async () => assert.equal(await articleRows().count(), 2));
    await screenshot(page, "folder");

    // Renaming the shown folder moves the location to its new slug.
    await (await rowMenu("Coast")).getByRole("menuitem", { name: "Rename" }).click();
    const rename = page.getByRole("textbox", { name: "Folder name" });
    assert.equal(await rename.inputValue(), "Coast");
    await rename.fill("Shore");
    await rename.press("Enter");
    await page.waitForURL(/\/folders\/shore$/);
    await eventually(async () => assert.equal(await pageHeading().innerText(), "Shore"));
    await sidebarButton("Shore").waitFor();

    // Dragging the feed onto the zone that shows during a drag takes it out of the folder.
    const from = await sidebarRow(MEADOW.title).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + 12, { steps: 3 });
    const zone = page.getByText("Drop here to take it out of its folder");
    await zone.waitFor();
    const to = await zone.boundingBox();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    await zone.waitFor({ state: "detached" });
    await eventually(async () => {
      const sidebar = await api("/api/sidebar");
      assert.deepEqual(sidebar.folders.map((f) => f.feeds.length), [0]);
      assert.deepEqual(sidebar.uncategorized.map((f) => f.slug).sort(), ["harbour-notes", "meadow-letters"]);
    });

    await (await rowMenu("Shore")).getByRole("menuitem", { name: "Delete folder…" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Delete Shore?" });
    await confirm.getByText("Its feeds stay subscribed, outside any folder.").waitFor();
    await confirm.getByRole("button", { name: "Delete folder" }).click();
    await page.waitForURL(`${server.url}/`);
    await sidebarButton("Shore").waitFor({ state: "detached" });
    await sidebarButton(MEADOW.title).waitFor();
    assert.deepEqual((await api("/api/sidebar")).folders, []);
  });

  test("the transfer dialog exports the subscriptions and imports an OPML file", T, async () => {
    await sidebarButton("Import & export").click();
    const dialog = page.getByRole("dialog", { name: "Import & export" });
    await dialog.waitFor();

    const [download] = await Promise.all([
      page.waitForEvent("download"),
      dialog.getByRole("link", { name: "Export OPML file" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "larkspindle.opml");
    const exported = await readFile(await download.path(), "utf8");
    assert.match(exported, /^<\?xml /);
    for (const feed of ["/feed.xml", "/meadow.xml"]) assert.ok(exported.includes(`xmlUrl="${site.base}${feed}"`), feed);

    const opml = `<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>Elsewhere</title></head><body>
  <outline type="rss" text="${DUNES.title}" xmlUrl="${site.base}/dunes.xml"/>
  <outline type="rss" text="${HARBOUR.title}" xmlUrl="${site.base}/feed.xml"/>
  <outline type="rss" text="Broken" xmlUrl="not an address"/>
</body></opml>`;
    const file = { name: "elsewhere.opml", mimeType: "text/x-opml", buffer: Buffer.from(opml) };
    const chooser = dialog.locator('input[type="file"]');
    await chooser.setInputFiles(file);
    await dialog
      .getByText("Added 1 feed, skipped 1 already subscribed, ignored 1 invalid address. They are being fetched now.", { exact: true })
      .waitFor();
    await screenshot(page, "transfer");

    // The same file again: everything is skipped.
    await chooser.setInputFiles(file);
    await dialog.getByText("Added 0 feeds, skipped 2 already subscribed, ignored 1 invalid address.", { exact: true }).waitFor();

    await chooser.setInputFiles({ name: "notes.xml", mimeType: "text/xml", buffer: Buffer.from("<notes/>") });
    await dialog.getByText(/^Not a valid OPML file: /).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await expectCount(DUNES.title, 2);
    await eventually(async () => assert.equal(await articleRows().count(), 8));
  });

  test("the filters page opens by its address, saves and keeps what was typed", T, async () => {
    // With AI off the feed menu offers no filters.
    const menu = await rowMenu(HARBOUR.title);
    assert.deepEqual(await menu.getByRole("menuitem").allInnerTexts(), ["Rename", "Refresh now", "Unsubscribe…"]);
    await page.keyboard.press("Escape");

    await page.goto(`${server.url}/filters/harbour-notes`);
    await eventually(async () => assert.equal(await pageHeading().innerText(), "Filters for Harbour Notes"));
    await eventually(async () => assert.equal(await page.title(), `(${DUNES.items.length}) Filters for Harbour Notes — larkspindle`));
    await page.getByText("AI filters are off, so these filters aren’t applied.").waitFor();
    assert.equal(await page.getByRole("link", { name: "Turn them on in Settings" }).getAttribute("href"), "/settings");
    const wanted = page.getByRole("textbox", { name: "What do you want to see?" });
    const save = page.getByRole("button", { name: "Save" });
    await wanted.waitFor();
    assert.equal(await save.isDisabled(), true, "nothing changed yet");
    await wanted.fill("  Tides and weather  ");
    await screenshot(page, "filters");
    await save.click();
    await toast("Filters saved").waitFor();
    await page.waitForURL(/\/feeds\/harbour-notes$/);
    assert.deepEqual(await api("/api/feeds/harbour-notes/filters"), { wanted: "Tides and weather", unwanted: null });

    await page.goto(`${server.url}/filters/harbour-notes`);
    await eventually(async () =>
      assert.equal(await page.getByRole("textbox", { name: "What do you want to see?" }).inputValue(), "Tides and weather"),
    );
    await page.goto(`${server.url}/filters/no-such-feed`);
    await page.getByText("This feed no longer exists.").waitFor();
  });

  test("client routes open directly and a reload keeps the view", T, async () => {
    const { items } = await api("/api/items?feed=harbour-notes");
    const gulls = items.find((i) => i.title === "Gulls and their habits");
    await page.goto(`${server.url}/feeds/harbour-notes/${encodeURIComponent(gulls.slug)}`);
    const readerTitle = () => page.locator("main article h1").innerText();
    await eventually(async () => assert.equal(await readerTitle(), "Gulls and their habits"));
    await eventually(async () =>
      assert.equal(await sidebarRow(HARBOUR.title).locator("[data-active]").count(), 1, "the article's feed is highlighted"),
    );
    await page.reload();
    await eventually(async () => assert.equal(await readerTitle(), "Gulls and their habits"));
    await page.getByRole("button", { name: "Back to articles" }).click();
    await page.waitForURL(/\/feeds\/harbour-notes$/);

    const cases = [
      ["/starred", "Starred"],
      ["/unread", "Unread"],
      ["/feeds/dune-diary", DUNES.title],
      ["/settings/", "Settings"],
      ["/folders", "All articles"],
      ["/feeds/a/b/c/d", "All articles"],
      ["/no/such/place", "All articles"],
    ];
    for (const [path, heading] of cases) {
      await page.goto(`${server.url}${path}`);
      await eventually(async () => assert.equal(await pageHeading().innerText(), heading, path));
      await page.reload();
      await eventually(async () => assert.equal(await pageHeading().innerText(), heading, `${path} after a reload`));
    }
  });

  test("the narrow layout puts the sidebar in a drawer that navigation closes", T, async () => {
    const narrow = await browser.context.newPage();
    narrow.on("pageerror", (error) => pageErrors.push(error));
    try {
      await narrow.setViewportSize(NARROW);
      await narrow.goto(server.url);
      await eventually(async () => assert.equal(await narrow.locator("main li.article-row").count(), 8));
      const drawer = narrow.getByRole("dialog", { name: "Sidebar" });
      assert.equal(await drawer.count(), 0, "the drawer starts closed");
      const panel = await narrow.locator("main").evaluate((el) => {
        const s = getComputedStyle(el);
        return { margin: s.marginTop, border: s.borderTopWidth, shadow: s.boxShadow, width: el.getBoundingClientRect().width };
      });
      assert.deepEqual(panel, { margin: "0px", border: "0px", shadow: "none", width: NARROW.width });
      await screenshot(narrow, "narrow-list");

      await narrow.getByRole("button", { name: "Toggle Sidebar" }).click();
      await drawer.waitFor();
      // Slid all the way in.
      await eventually(async () => assert.equal((await drawer.boundingBox()).x, 0));
      assert.equal(Math.round((await drawer.boundingBox()).width), 288, "18 rem");
      // Row menus show without hovering in the narrow layout.
      assert.equal(await drawer.getByRole("button", { name: `Options for ${MEADOW.title}` }).evaluate((b) => getComputedStyle(b).opacity), "1");
      await screenshot(narrow, "narrow-drawer");
      await drawer.getByRole("button", { name: MEADOW.title, exact: true }).click();
      await drawer.waitFor({ state: "detached" });
      await narrow.waitForURL(/\/feeds\/meadow-letters$/);
      await narrow.locator("main li.article-row a").first().click();
      await eventually(async () => assert.equal(await narrow.locator("main article h1").innerText(), MEADOW.items[0].title));
      const overflow = await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(overflow, 0, "nothing sticks out sideways");
      // The header's buttons sit side by side inside the row, none over another.
      const boxes = await narrow.locator("main header button, main header a").evaluateAll((els) =>
        els.map((el) => ({ name: el.getAttribute("aria-label") ?? el.textContent, ...el.getBoundingClientRect().toJSON() })),
      );
      boxes.sort((a, b) => a.left - b.left);
      for (let i = 1; i < boxes.length; i++) {
        assert.ok(boxes[i].left >= boxes[i - 1].right - 0.5, `${boxes[i - 1].name} overlaps ${boxes[i].name}`);
      }
      assert.ok(boxes.at(-1).right <= NARROW.width, "the last button is inside the row");
      await screenshot(narrow, "narrow-reader");
    } finally {
      await narrow.close();
    }
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });

  test("serve stops cleanly on SIGTERM while the page is still connected", T, async () => {
    const exit = await server.stop(10_000);
    assert.deepEqual(exit, { code: 0, signal: null }, `serve's log:\n${server.log()}`);
  });
});
