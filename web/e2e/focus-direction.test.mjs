// Where the focus lands once a rename field has ended or a subscription has failed, and articles
// written right to left read in their own direction.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cli, closeAll, eventually, launchBrowser, missingPrerequisite, openAddDialog, rss, serve, startSite, tempDir } from "./harness.mjs";

const ARABIC = "أخبار الصحراء اليوم";
const HEBREW = "חדשות המדבר";

describe("focus after renames and failed subscriptions, and right-to-left articles", () => {
  let site, library, server, browser, page;
  const pageErrors = [];

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const now = Date.now();
    site = await startSite({
      "/dunes.xml": (base) => [
        "application/rss+xml",
        rss({
          title: "Dune Notes",
          site: `${base}/dunes`,
          items: [
            { title: ARABIC, path: "/dunes/1", published: new Date(now - 60_000), html: `<p>${ARABIC}، والرياح من الشرق.</p><blockquote>${HEBREW}</blockquote>` },
            { title: "Sand in English", path: "/dunes/2", published: new Date(now - 120_000), html: "<p>Left to right.</p>" },
          ],
        }),
      ],
    });
    library = await tempDir("larkspindle-e2e-focus-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/dunes.xml`]);
    server = await serve(db);
    await fetch(`${server.url}/api/folders`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ name: "Deserts" }) });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
  }, { timeout: 60_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  const nav = () => page.locator("nav[aria-label=Sidebar]");
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { tag: el?.tagName ?? null, label: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "" };
    });
  const direction = (locator) => locator.evaluate((el) => getComputedStyle(el).direction);

  const rename = async (options, text, key) => {
    await nav().getByRole("button", { name: options }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const field = nav().locator("input");
    await field.waitFor();
    if (text !== null) await field.fill(text);
    await page.keyboard.press(key);
    await field.waitFor({ state: "detached" });
  };

  test("a rename ended by Enter or Escape gives the focus to the renamed row, under its new slug too", async () => {
    await page.goto(server.url);
    await nav().getByRole("button", { name: "Dune Notes", exact: true }).waitFor();

    await rename("Options for Dune Notes", "Sand Sea", "Enter");
    await nav().getByRole("button", { name: "Sand Sea", exact: true }).waitFor();
    await eventually(async () => assert.deepEqual(await focused(), { tag: "BUTTON", label: "Sand Sea" }));

    await rename("Options for Deserts", null, "Escape");
    await eventually(async () => assert.deepEqual(await focused(), { tag: "BUTTON", label: "Deserts" }));

    await rename("Options for Deserts", "Ergs", "Enter");
    await nav().getByRole("button", { name: "Ergs", exact: true }).waitFor();
    await eventually(async () => assert.deepEqual(await focused(), { tag: "BUTTON", label: "Ergs" }));
  });

  test("a failed subscription gives the focus back to the address as typed, and its dialog back to the opener", async () => {
    await page.goto(server.url);
    const dialog = await openAddDialog(page);
    const field = dialog.getByRole("textbox", { name: "Site or feed address" });
    const address = `${site.base}/nothing-here.xml`;
    await page.keyboard.type(address);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });

    await page.getByText("Try again").waitFor({ timeout: 20_000 });
    await eventually(async () => assert.deepEqual(await focused(), { tag: "INPUT", label: "Site or feed address" }));
    assert.equal(await field.inputValue(), address);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await eventually(async () => assert.deepEqual(await focused(), { tag: "BUTTON", label: "Add a feed or folder" }));
  });

  test("right-to-left titles and bodies read right to left, and the others left to right", async () => {
    await page.goto(`${server.url}/feeds/sand-sea`);
    const row = (title) => page.locator("main li.article-row h2").filter({ hasText: title });
    await row(ARABIC).waitFor();
    assert.equal(await direction(row(ARABIC)), "rtl");
    assert.equal(await direction(row("Sand in English")), "ltr");
    await row(ARABIC).click();
    const heading = page.locator("main article h1");
    await heading.waitFor();
    assert.equal(await heading.innerText(), ARABIC);
    assert.equal(await direction(heading), "rtl");
    assert.equal(await direction(page.locator("main article .reading")), "rtl");
    // The quote's rule stands on the side its text starts from.
    const quote = await page.locator("main article .reading blockquote").evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.borderRightWidth, style.borderLeftWidth];
    });
    assert.deepEqual(quote, ["2px", "0px"]);
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
