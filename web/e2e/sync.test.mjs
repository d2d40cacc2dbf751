// Cloud sync from the settings page in a real browser: the real server signs in to the fake sync
// service run as its own process. The test holds the library's sync lock while it signs in, so
// the server's sync task cannot send anything until the test lets go: the waiting count can be
// watched growing with a change made on the page, then falling to nothing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  binaryPath,
  closeAll,
  cli,
  eventually,
  launchBrowser,
  missingPrerequisite,
  rss,
  screenshot,
  serve,
  startSite,
  tempDir,
  tracked,
} from "./harness.mjs";

const fakeSyncPath = path.resolve(
  process.env.LARKSPINDLE_FAKE_SYNC ?? path.join(path.dirname(binaryPath), "../tests/fake_sync_service"),
);
const EMAIL = "ann@example.com";
const T = { timeout: 60_000 };

/** Kept in step with the page's own line. */
const pendingLine = (n) =>
  n === 0 ? "Everything here has synced." : `${n.toLocaleString("en-US")} ${n === 1 ? "change" : "changes"} waiting to sync.`;

/**
 * The fake sync service as its own process on 127.0.0.1: it writes its port to the file it is
 * given, and tells the last code it "e-mailed" to an address on a control path.
 */
async function startFakeSync(dir) {
  const portFile = path.join(dir, "fake-sync.port");
  const child = tracked(spawn(fakeSyncPath, ["--port-file", portFile], { stdio: ["ignore", "ignore", "pipe"] }));
  let output = "";
  child.stderr.on("data", (d) => (output += d));
  const port = await eventually(
    async () => {
      assert.equal(child.exitCode, null, `the fake sync service ended:\n${output}`);
      return Number((await readFile(portFile, "utf8")).trim());
    },
    { timeout: 10_000 },
  );
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    codeFor: async (email) => {
      const res = await fetch(`${base}/_fake/code?email=${encodeURIComponent(email)}`);
      assert.equal(res.status, 200, `no code was sent to ${email}`);
      return (await res.text()).trim();
    },
    changes: async (email) => (await fetch(`${base}/_fake/changes?email=${encodeURIComponent(email)}`)).json(),
    fault: async (path, fault) => {
      const res = await fetch(`${base}/_fake/fault`, { method: "POST", body: JSON.stringify({ path, fault }) });
      assert.ok(res.ok, `the fake took no fault: ${res.status}`);
    },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}

/** Holds the exclusive lock on `file` (the way the sync task takes it) until `release()`. */
async function holdLock(file) {
  // Without a fork, so that the one process holds the lock from the word "held" until it ends.
  const child = tracked(
    spawn("flock", ["--nonblock", "--no-fork", file, "sh", "-c", "echo held; exec sleep 600"], {
      stdio: ["ignore", "pipe", "ignore"],
    }),
  );
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const held = new Promise((resolve) => child.stdout.once("data", resolve));
  if ((await Promise.race([held, exited.then(() => "gone")])) === "gone") throw new Error(`could not take ${file}`);
  return {
    release: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

const noFake = existsSync(fakeSyncPath) ? false : `no fake sync service at ${fakeSyncPath}`;

describe("cloud sync on the settings page", { skip: noFake }, () => {
  let site, library, fake, lock, server, browser, page;
  const pageErrors = [];
  const status = async () => (await fetch(`${server.url}/api/sync`)).json();
  const toastText = () => page.locator("[data-sonner-toast]").allInnerTexts();

  before(async () => {
    const missing = missingPrerequisite();
    if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
    const now = Date.now();
    site = await startSite({
      "/feed.xml": (base) => [
        "application/rss+xml",
        rss({
          title: "Harbour Notes",
          site: base,
          items: [
            { title: "Tides at the old pier", path: "/tides", published: new Date(now - 3_600_000), html: "<p>Tides.</p>" },
            { title: "Gulls", path: "/gulls", published: new Date(now - 7_200_000), html: "<p>Gulls.</p>" },
          ],
        }),
      ],
    });
    library = await tempDir("larkspindle-e2e-sync-");
    const db = `${library.dir}/library.db`;
    await cli(["--db", db, "add", `${site.base}/feed.xml`]);
    fake = await startFakeSync(library.dir);
    lock = await holdLock(`${db}.sync.lock`);
    server = await serve(db, { env: { LARKSPINDLE_SYNC_API: fake.base } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error));
  }, T);

  after(async () => {
    await lock?.release();
    await fake?.stop();
    await closeAll({ browser, server, site, library });
  }, T);

  test("signs in with the code that the service sent", T, async () => {
    await page.goto(`${server.url}/settings`);
    await page.getByRole("heading", { name: "Sync" }).waitFor();
    const email = page.getByRole("textbox", { name: "Email" });
    const sendCode = page.getByRole("button", { name: "Send code" });
    assert.equal(await sendCode.isDisabled(), true, "nothing typed yet");
    await email.fill(`  ${EMAIL} `);
    await sendCode.click();
    await page.getByText(`Enter the six-digit code sent to ${EMAIL}.`).waitFor();

    const code = await fake.codeFor(EMAIL);
    const field = page.getByRole("textbox", { name: "Code" });
    const signIn = page.getByRole("button", { name: "Sign in" });
    // Only digits stay, and no more than six.
    await field.pressSequentially(`${code.slice(0, 3)} -x${code.slice(3, 5)}`);
    assert.equal(await field.inputValue(), code.slice(0, 5));
    assert.equal(await signIn.isDisabled(), true, "five digits");
    await field.pressSequentially(`${code.slice(5)}9`);
    assert.equal(await field.inputValue(), code);
    assert.equal(await signIn.isDisabled(), false, "six digits");
    await screenshot(page, "sync-code");
    await signIn.click();

    await page.getByText(`Signed in as ${EMAIL}`).waitFor();
    const signedIn = await status();
    assert.equal(signedIn.email, EMAIL);
    // Nothing could be sent yet: the snapshot of the library is waiting.
    assert.ok(signedIn.pending > 0, `pending ${signedIn.pending}`);
    await page.getByText(pendingLine(signedIn.pending)).waitFor();
    assert.deepEqual(await toastText(), []);
  });

  test("a change made on the page adds to the waiting count, which falls to nothing once sent", T, async () => {
    const before = (await status()).pending;
    await page.goto(server.url);
    const first = page.locator("main li.article-row").first();
    await first.getByRole("button", { name: "Star" }).click();
    await first.getByRole("button", { name: "Unstar" }).waitFor();

    await page.locator("li:not(main li)").getByRole("button", { name: "Settings", exact: true }).click();
    await page.waitForURL(/\/settings$/);
    const after = await eventually(async () => {
      const { pending } = await status();
      assert.ok(pending > before, `pending ${pending}, was ${before}`);
      return pending;
    });
    await page.getByText(pendingLine(after)).waitFor({ timeout: 15_000 });
    await screenshot(page, "sync-pending");

    // The sync task takes the lock at its next tick and sends everything; the page asks again
    // every 10 seconds.
    await lock.release();
    lock = null;
    await page.getByText("Everything here has synced.").waitFor({ timeout: 40_000 });
    assert.equal((await status()).pending, 0);
    const sent = await fake.changes(EMAIL);
    assert.ok(
      sent.some((c) => c.entity === "item" && c.field === "starred_at" && c.value !== null),
      `the star reached the service: ${JSON.stringify(sent)}`,
    );
    await screenshot(page, "sync-synced");
  });

  /** Stars or unstars the first article, so that the sync task has a change to send. */
  async function changeSomething() {
    await page.goto(server.url);
    await page.locator("main li.article-row").first().getByRole("button", { name: /^(Star|Unstar): / }).click();
    await page.goto(`${server.url}/settings`);
  }

  test("a failing sync says so in place of “Everything here has synced.”", T, async () => {
    await fake.fault("/v1/sync/pull", "500");
    await fake.fault("/v1/account", "401");
    await changeSomething();
    await page.getByText(/^Couldn’t sync .*: the sync service answered 500: down$/).waitFor({ timeout: 40_000 });
    assert.equal(await page.getByText("Everything here has synced.").count(), 0);
    await page.getByText(/^(Last synced .* ago|Last synced just now)\.$/).waitFor();
    // The cloud filters say why they cannot show the account.
    await page.getByText("Couldn’t reach larkspindle Sync: signed out: the session is no longer valid").waitFor();
    const failing = await status();
    assert.equal(failing.last_failure.error, "the sync service answered 500: down");
    assert.equal(failing.email, EMAIL, "a 401 on the account record signs nobody out");
    await screenshot(page, "sync-failing");
    await fake.fault("/v1/sync/pull", "none");
    await fake.fault("/v1/account", "none");
  });

  test("the cloud filters take a key, which the service keeps, and give it back", T, async () => {
    await page.getByRole("heading", { name: "AI filters" }).waitFor();
    const key = page.getByRole("textbox", { name: "Orrinbay API key" });
    await key.fill("  sk-cloud-1234 ");
    await page.getByRole("button", { name: "Filter in the cloud" }).click();
    await page.getByText("On, with your Orrinbay key.").waitFor();
    assert.equal((await status()).access.aiFilters, "on");
    await screenshot(page, "sync-cloud-filters");
    await page.getByRole("button", { name: "Remove" }).click();
    await key.waitFor();
    assert.equal((await status()).access.aiFilters, "off");
  });

  test("signing out with changes waiting says how many stay here, then goes back to the e-mail step", T, async () => {
    await fake.fault("/v1/sync/push", "500");
    await changeSomething();
    await page.getByText(/^1 change waiting to sync\.$/).waitFor({ timeout: 15_000 });
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByText("1 change waiting to sync will stay only on this device.").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal((await status()).email, EMAIL, "nothing sent yet");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign out anyway" }).click();
    await page.getByRole("textbox", { name: "Email" }).waitFor();
    assert.equal(await page.getByText(`Signed in as ${EMAIL}`).count(), 0);
    assert.deepEqual(await status(), {
      email: null,
      pending: 0,
      access: null,
      access_error: null,
      last_synced_at: null,
      last_failure: null,
      clock_warning: null,
      ended_email: null,
    });
    await fake.fault("/v1/sync/push", "none");
  });

  test("the page raised no errors", () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
