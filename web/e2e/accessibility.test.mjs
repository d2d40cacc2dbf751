// axe-core over the main views, the dialogs and the open menus. Any violation fails the run but
// colour contrast, whose colours are the design's own; how many elements that rule names is
// printed for each view.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import axe from "axe-core";
import { NARROW, cli, closeAll, launchBrowser, missingPrerequisite, rss, screenshot, serve, startSite, tempDir } from "./harness.mjs";

const HOUR = 3_600_000;
const now = Date.now();
const feeds = {
  "/tides.xml": {
    title: "Tide Tables",
    items: [
      {
        title: "Reading a tide table",
        path: "/tides/reading",
        published: new Date(now - HOUR),
        html:
          "<p>High water comes twice a day.</p><h2>The columns</h2><p>Time and height.</p>" +
          `<pre><code>${"06:12  4.8 m   18:40  5.1 m   ".repeat(12)}</code></pre>` +
          '<p><a href="https://example.invalid/tides">More tables</a></p>',
      },
      { title: "Spring and neap", path: "/tides/spring", published: new Date(now - 2 * HOUR), html: "<p>The moon.</p>" },
    ],
  },
  "/boats.xml": {
    title: "Boat Yard",
    items: [{ title: "Hauling out", path: "/boats/hauling", published: new Date(now - 3 * HOUR), html: "<p>Winter.</p>" }],
  },
};

describe("accessibility", () => {
  let site, library, server, browser, page;
  const contrast = [];

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    site = await startSite(
      Object.fromEntries(
        Object.entries(feeds).map(([path, feed]) => [path, (base) => ["application/rss+xml", rss({ ...feed, site: base })]]),
      ),
    );
    library = await tempDir("larkspindle-e2e-axe-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", "--folder", "Coast", `${site.base}/tides.xml`]);
    await cli(["--db", db, "add", `${site.base}/boats.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
  }, { timeout: 60_000 });

  after(async () => {
    if (contrast.length > 0) console.log(`# colour contrast: ${contrast.map(([view, n]) => `${view} ${n}`).join(", ")}`);
    await closeAll({ browser, server, site, library });
  }, { timeout: 30_000 });

  // Runs axe on the page as it stands; evaluated through the driver, so the page's own
  // script policy does not apply to it.
  const check = async (view, target = page) => {
    if (!(await target.evaluate(() => "axe" in window))) await target.evaluate(axe.source);
    // Colours are judged once opening fades have ended.
    await target.evaluate(() =>
      Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)),
    );
    const { violations } = await target.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
    const others = violations.filter((v) => v.id !== "color-contrast");
    contrast.push([view, violations.find((v) => v.id === "color-contrast")?.nodes.length ?? 0]);
    const described = others.map((v) => `${v.id}: ${v.help}\n${v.nodes.map((n) => `    ${n.target.join(" ")}: ${n.failureSummary}`).join("\n")}`);
    assert.deepEqual(described, [], `${view} has violations`);
  };
  const sidebarButton = (name) => page.locator("nav").getByRole("button", { name, exact: true });

  test("the list, the reader, the settings and the filters pages", { timeout: 60_000 }, async () => {
    await page.goto(server.url);
    await page.locator("main li.article-row").first().waitFor();
    await page.keyboard.press("j");
    await check("list");

    await page.keyboard.press("Enter");
    await page.locator("main article .reading pre").waitFor();
    await check("reader");

    await sidebarButton("Settings").click();
    await page.getByRole("switch", { name: "AI features" }).waitFor();
    await check("settings");

    await page.goto(`${server.url}/filters/tide-tables`);
    await page.getByRole("textbox", { name: "What do you want to see?" }).waitFor();
    await check("filters");
  });

  test("the dialogs, the menus and the removal confirmation", { timeout: 60_000 }, async () => {
    await page.goto(server.url);
    await page.locator("main li.article-row").first().waitFor();
    const views = [
      ["add dialog", () => page.getByRole("button", { name: "Add a feed or folder" }).click().then(() => page.getByRole("menuitem", { name: "Add feed" }).click()), () => page.getByRole("dialog", { name: "Add a feed" })],
      ["transfer dialog", () => sidebarButton("Import & export").click(), () => page.getByRole("dialog", { name: "Import & export" })],
      ["shortcuts dialog", () => page.keyboard.press("?"), () => page.getByRole("dialog", { name: "Keyboard shortcuts" })],
      ["add menu", () => page.getByRole("button", { name: "Add a feed or folder" }).click(), () => page.getByRole("menu")],
      ["row menu", async () => {
        await page.locator("nav li").filter({ hasText: "Tide Tables" }).hover();
        await page.getByRole("button", { name: "Options for Tide Tables" }).click();
      }, () => page.getByRole("menu")],
      ["scope menu", () => page.locator("main header").getByRole("button", { name: "All articles" }).click(), () => page.getByRole("menu")],
    ];
    for (const [view, open, opened] of views) {
      await open();
      await opened().waitFor();
      await check(view);
      await screenshot(page, view.replaceAll(" ", "-"));
      await page.keyboard.press("Escape");
      await opened().waitFor({ state: "detached" });
    }

    await page.locator("nav li").filter({ hasText: "Boat Yard" }).hover();
    await page.getByRole("button", { name: "Options for Boat Yard" }).click();
    await page.getByRole("menuitem", { name: "Unsubscribe…" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Unsubscribe from Boat Yard?" });
    await confirm.waitFor();
    await check("removal confirmation");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
  });

  test("the narrow layout with its drawer open", { timeout: 30_000 }, async () => {
    const narrow = await browser.context.newPage();
    try {
      await narrow.setViewportSize(NARROW);
      await narrow.goto(server.url);
      await narrow.locator("main li.article-row").first().waitFor();
      await check("narrow list", narrow);
      await narrow.getByRole("button", { name: "Toggle Sidebar" }).click();
      await narrow.getByRole("dialog", { name: "Sidebar" }).waitFor();
      await check("narrow drawer", narrow);
    } finally {
      await narrow.close();
    }
  });
});
