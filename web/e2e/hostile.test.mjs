// A feed that tries every way of running script inside the page: nothing of it may run, and the
// page may link only http and https addresses.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cli, closeAll, eventually, launchBrowser, missingPrerequisite, rss, screenshot, serve, startSite, tempDir } from "./harness.mjs";

// Each attempt, if it ran, would leave its name in window.__ran or open a dialog.
const mark = (name) => `(window.__ran=(window.__ran||[]).concat('${name}'))`;
const HOSTILE_HTML = [
  "<p>An ordinary paragraph.</p>",
  `<script>${mark("script")}</script>`,
  `<p onclick="${mark("onclick")}" onmouseover="${mark("onmouseover")}">Hover and click me.</p>`,
  `<img src="/broken.png" onerror="${mark("img onerror")}" alt="broken">`,
  `<svg onload="${mark("svg onload")}" width="20" height="20"><circle r="8" cx="10" cy="10"/><script>${mark("svg script")}</script></svg>`,
  `<svg><a xlink:href="javascript:${mark("svg link")}"><text y="12">svg link</text></a></svg>`,
  `<p><a href="javascript:${mark("js link")}">js link</a> <a href="JaVaScRiPt:alert(1)">mixed case</a>`,
  ` <a href=" javascript:alert(2)">spaced</a> <a href="java&#x09;script:alert(3)">tabbed</a>`,
  ` <a href="&#106;avascript:alert(4)">encoded</a> <a href="data:text/html,&lt;script&gt;alert(5)&lt;/script&gt;">data link</a>`,
  ` <a href="vbscript:msgbox(6)">vb link</a> <a href="https://example.invalid/fine">fine link</a></p>`,
  `<iframe src="javascript:${mark("iframe")}"></iframe><iframe srcdoc="&lt;script&gt;parent.alert(7)&lt;/script&gt;"></iframe>`,
  `<object data="javascript:alert(8)"></object><embed src="javascript:alert(9)">`,
  `<form action="javascript:alert(10)"><input autofocus onfocus="${mark("onfocus")}"><button formaction="javascript:alert(11)">Send</button></form>`,
  `<details open ontoggle="${mark("ontoggle")}"><summary>Details</summary>Inside.</details>`,
  `<noscript><p title="</noscript><img src=/broken.png onerror=${mark("noscript")}>"></p></noscript>`,
  `<math><mtext><table><mglyph><style><img src=/broken.png onerror=${mark("math")}></style></mglyph></table></mtext></math>`,
  `<div style="background-image:url(javascript:alert(12))">Styled.</div>`,
  `<meta http-equiv="refresh" content="0;url=javascript:alert(13)"><base href="javascript:alert(14)//">`,
  `<video poster="javascript:alert(15)" src="javascript:alert(16)"></video><img srcset="javascript:alert(17) 1x" alt="srcset">`,
].join("");
const HOSTILE_TITLE = `<img src=/broken.png onerror=${mark("title")}> Night market`;

// A 1 by 1 GIF, so that the site icon loads without an error in the console.
const GIF = Buffer.from("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", "base64");

describe("a hostile feed", () => {
  let site, library, server, browser, page;
  const dialogs = [];
  const consoleErrors = [];
  const pageErrors = [];

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    site = await startSite({
      "/hostile.xml": (base) => [
        "application/rss+xml",
        rss({
          title: "Night Market",
          site: base,
          items: [{ title: HOSTILE_TITLE, path: "/stall", published: new Date(Date.now() - 60_000), html: HOSTILE_HTML }],
        }),
      ],
      "/broken.png": () => ["image/png", "not an image"],
      "/favicon.ico": () => ["image/gif", GIF],
      // Another site that puts the reader in a frame, to lure clicks inside it.
      "/frame.html": () => ["text/html", `<!doctype html><title>Prizes</title><iframe src="${server.url}"></iframe>`],
    });
    library = await tempDir("larkspindle-e2e-hostile-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/hostile.xml`]);
    server = await serve(db);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => pageErrors.push(String(error)));
  }, { timeout: 60_000 });

  after(() => closeAll({ browser, server, site, library }), { timeout: 30_000 });

  test("shows its article without running any of it and links only http and https", { timeout: 30_000 }, async () => {
    await page.goto(server.url);
    const row = page.locator("main li.article-row").first();
    await row.waitFor();
    assert.equal(await row.locator("h2").textContent(), `Unread: ${HOSTILE_TITLE}`, "the title is text");
    await row.locator("a").click();
    const content = page.locator("main article .reading");
    await content.getByText("An ordinary paragraph.").waitFor();
    await eventually(async () => assert.equal(await page.locator("main article h1").textContent(), HOSTILE_TITLE));

    // Give every leftover a chance to fire: hover, click, focus and toggle what is there.
    await content.getByText("Hover and click me.").hover();
    await content.getByText("Hover and click me.").click();
    for (const el of await content.locator("img, svg, details summary, input").all()) {
      await el.click({ force: true, timeout: 2_000 }).catch(() => {});
    }
    await page.locator("main article h1").click();

    const found = await content.evaluate((root) => {
      const addressAttributes = ["href", "src", "action", "formaction", "xlink:href", "poster", "data", "srcset", "srcdoc"];
      const all = [...root.querySelectorAll("*")];
      return {
        handlers: all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName} ${a.name}`)),
        active: all.filter((el) => /^(script|iframe|object|embed|base|meta|form|style|noscript)$/i.test(el.localName)).map((el) => el.localName),
        addresses: all.flatMap((el) =>
          addressAttributes.filter((name) => el.hasAttribute(name)).map((name) => `${el.localName} ${name}=${el.getAttribute(name)}`),
        ),
        links: [...root.querySelectorAll("a[href], area[href]")].map((a) => a.href),
        styled: all.filter((el) => /javascript:/i.test(el.getAttribute("style") ?? "")).length,
      };
    });
    assert.deepEqual(found.handlers, [], "no event handler attribute is left");
    assert.deepEqual(found.active, [], "no element that can run or redirect is left");
    assert.equal(found.styled, 0, "no script address in a style");
    for (const address of found.addresses) {
      const value = address.slice(address.indexOf("=") + 1);
      if (address.startsWith("img srcset")) assert.doesNotMatch(value, /script:/i, address);
      else assert.match(new URL(value, site.base).protocol, /^https?:$/, address);
    }
    assert.ok(found.links.length > 0, "the fine link stays");
    for (const link of found.links) assert.match(new URL(link).protocol, /^https?:$/, link);
    assert.ok(found.links.includes("https://example.invalid/fine"));

    // The page's own links around the article are http too.
    const pageLinks = await page.locator("a[href]").evaluateAll((as) => as.map((a) => a.href));
    for (const link of pageLinks) assert.match(new URL(link).protocol, /^https?:$/, link);

    assert.equal(await page.evaluate(() => window.__ran ?? null), null, "no attempt ran");
    assert.deepEqual(dialogs, [], "no dialog opened");
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(consoleErrors, [], "nothing complained in the console");
    await screenshot(page, "hostile-reader");
  });

  test("may not be framed by another site", { timeout: 30_000 }, async () => {
    const answer = await page.goto(server.url);
    assert.equal(answer.headers()["x-frame-options"], "DENY");
    assert.match(answer.headers()["content-security-policy"], /frame-ancestors 'none'/);

    const framing = await browser.context.newPage();
    const refusals = [];
    framing.on("console", (message) => refusals.push(message.text()));
    await framing.goto(`${site.base}/frame.html`);
    const frame = framing.frames().find((f) => f !== framing.mainFrame());
    assert.ok(frame, "the frame is there");
    await eventually(() => assert.ok(refusals.some((text) => /Refused to (display|frame)|frame-ancestors 'none'/.test(text)), refusals.join("\n")));
    assert.notEqual(frame.url(), server.url, "the reader did not load in the frame");
    assert.equal(await frame.locator("#root").count(), 0);
    await framing.close();
  });
});
