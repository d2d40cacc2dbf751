// What the end-to-end suite runs against: the built `larkspindle` binary on a temporary library,
// a local feed site, and Debian's chromium driven by playwright-core. Nothing here builds anything.
import { execFile, spawn } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const binaryPath = path.resolve(webDir, process.env.LARKSPINDLE_BIN ?? "../build/test/src/larkspindle");
export const chromiumPath = process.env.LARKSPINDLE_CHROMIUM ?? "/usr/bin/chromium";
export const outputDir = path.resolve(webDir, process.env.LARKSPINDLE_E2E_OUT ?? "../build/e2e");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Children still running when the process ends are killed and temporary folders removed, so
// a failed or interrupted run leaves nothing behind.
const children = new Set();
const folders = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
  // A listener that throws makes process.exit return, so a failed removal is left be.
  for (const dir of folders) {
    try {
      rmSync(dir, { recursive: true, force: true });
    } catch {}
  }
});
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => process.exit(130));
}

/** Has `child` killed with the others when the process ends; returns it. */
export function tracked(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

/** A temporary folder, removed by the returned function. */
export async function tempDir(prefix) {
  const dir = await mkdtemp(path.join(tmpdir(), prefix));
  folders.add(dir);
  return {
    dir,
    remove: async () => {
      await rm(dir, { recursive: true, force: true });
      folders.delete(dir);
    },
  };
}

/**
 * A feed site on 127.0.0.1: `routes` maps a path to a function of the site's base address that
 * returns (or resolves to) [content type, body]. Every request is counted by path.
 */
export async function startSite(routes) {
  const hits = new Map();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://site");
    hits.set(url.pathname, (hits.get(url.pathname) ?? 0) + 1);
    const route = routes[url.pathname];
    if (!route) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    const [type, body] = await route(base);
    res.writeHead(200, { "content-type": type }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    hits,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** One RSS 2.0 document; items are {title, path, published (Date), html}. */
export function rss({ title, site, items }) {
  const esc = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const entries = items
    .map(
      (item) => `
    <item>
      <title>${esc(item.title)}</title>
      <link>${site}${item.path}</link>
      <guid>${site}${item.path}</guid>
      <pubDate>${item.published.toUTCString()}</pubDate>
      <description>${esc(item.html)}</description>
    </item>`,
    )
    .join("");
  return `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0">
  <channel>
    <title>${esc(title)}</title>
    <link>${site}/</link>
    <description>${esc(title)}</description>${entries}
  </channel>
</rss>
`;
}

function quietEnv() {
  return { ...process.env, LARKSPINDLE_LOG: process.env.LARKSPINDLE_LOG ?? "warn", ASAN_OPTIONS: "detect_leaks=0" };
}

/** Runs one command of the binary to its end; rejects with its output when it fails. */
export function cli(args, { timeout = 20_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(binaryPath, args, { timeout, env: quietEnv() }, (error, stdout, stderr) => {
      children.delete(child);
      if (error) reject(new Error(`larkspindle ${args.join(" ")} failed: ${error.message}\n${stdout}${stderr}`));
      else resolve({ stdout, stderr });
    });
    children.add(child);
  });
}

/**
 * `larkspindle serve --port 0` on the given library, resolved once it prints its address; `env`
 * is added to its environment. `stop()` sends SIGTERM and resolves with the exit code (SIGKILL
 * after `grace` ms, code null).
 */
export function serve(db, { timeout = 20_000, env = {} } = {}) {
  const child = spawn(binaryPath, ["--db", db, "serve", "--port", "0"], {
    env: { ...quietEnv(), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.add(child);
  let output = "";
  let exit = null;
  const exited = new Promise((resolve) =>
    child.once("exit", (code, signal) => {
      children.delete(child);
      exit = { code, signal };
      resolve(exit);
    }),
  );
  child.stderr.on("data", (d) => (output += d));

  const stop = async (grace = 10_000) => {
    if (exit) return exit;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), grace);
    const result = await exited;
    clearTimeout(timer);
    return result;
  };

  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`larkspindle serve printed no address within ${timeout} ms\n${output}`));
    }, timeout);
    let stdout = "";
    child.stdout.on("data", (d) => {
      stdout += d;
      const found = /larkspindle is running at (http:\/\/\S+)\n/.exec(stdout);
      if (found) {
        clearTimeout(timer);
        resolve({ url: found[1], stop, log: () => output });
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`larkspindle serve ended (${code ?? signal}) before printing its address\n${stdout}${output}`));
    });
  });
}

export const WIDE = { width: 1280, height: 820 };
export const NARROW = { width: 390, height: 844 };

/** Chromium on a new empty profile, which playwright makes and removes; `close()` ends it. */
export async function launchBrowser({ viewport = WIDE } = {}) {
  const context = await chromium.launchPersistentContext("", {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    locale: "en-US",
    timeout: 30_000,
  });
  context.setDefaultTimeout(10_000);
  return {
    context,
    close: () => context.close(),
  };
}

/** Retries `check` (which throws while its condition does not hold) until it passes. */
export async function eventually(check, { timeout = 10_000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, interval));
    }
  }
}

export async function screenshot(page, name) {
  await mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** A gate a site route can wait on: `wait()` resolves once `open()` is called. */
export function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { wait: () => opened, open };
}

/** Opens the add dialog by keyboard from the sidebar's add menu; resolves with the dialog. */
export async function openAddDialog(page) {
  await page.locator("nav[aria-label=Sidebar]").getByRole("button", { name: "Add a feed or folder" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("menuitem", { name: "Add feed" }).waitFor();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Add a feed" });
  await dialog.waitFor();
  return dialog;
}

/** Whether the suite can run here: the built binary and the browser are both present. */
export function missingPrerequisite() {
  if (!existsSync(binaryPath)) return `no larkspindle binary at ${binaryPath}`;
  if (!existsSync(chromiumPath)) return `no chromium at ${chromiumPath}`;
  return null;
}

// Ends what a suite started, whichever of it exists.
export async function closeAll({ browser, server, site, library }) {
  await browser?.close().catch(() => {});
  await server?.stop(2_000);
  await site?.close();
  await library?.remove();
}

// One feed of minute-apart entries, newest first, subscribed and open in a fresh page: the
// library of the long-list tests. Setting `log.total` grows the feed for the next fetch; the
// first entries are dated `room` minutes back, so that many newer ones still fall before now.
export async function openLog({ name, first, room, html, prefix, addTimeout }) {
  const missing = missingPrerequisite();
  if (missing) throw new Error(`cannot run the end-to-end suite: ${missing}`);
  const slug = name.toLowerCase();
  const log = { total: first, pageErrors: [] };
  const start = Date.now();
  const items = () =>
    Array.from({ length: log.total }, (_, i) => {
      const n = log.total - i;
      return { title: `${name} log ${n}`, path: `/${slug}/${n}`, published: new Date(start - (first + room - n) * 60_000), html: html(n) };
    });
  log.site = await startSite({ [`/${slug}.xml`]: (base) => ["application/rss+xml", rss({ title: `${name} Log`, site: base, items: items() })] });
  log.library = await tempDir(prefix);
  const db = `${log.library.dir}/library.db`;
  await cli(["--db", db, "add", `${log.site.base}/${slug}.xml`], addTimeout ? { timeout: addTimeout } : undefined);
  log.server = await serve(db);
  log.browser = await launchBrowser();
  log.page = await log.browser.context.newPage();
  log.page.on("pageerror", (error) => log.pageErrors.push(error));
  return log;
}
