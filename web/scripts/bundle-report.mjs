// Prints the gzipped sizes of what the first render loads and of each dialog file, from a
// finished build in dist/. The main script is meant to stay under 250 KB gzipped.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const MAIN_GOAL = 250 * 1024;
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "dist");
const html = readFileSync(path.join(dist, "index.html"), "utf8");
const assets = readdirSync(path.join(dist, "assets"));

const linked = (pattern) => {
  const found = pattern.exec(html);
  if (!found) throw new Error(`bundle-report: index.html names no ${pattern}`);
  return found[1];
};
const chunk = (name) => {
  const file = assets.find((f) => f.startsWith(`${name}-`) && f.endsWith(".js"));
  if (!file) throw new Error(`bundle-report: no ${name} file in dist/assets`);
  return `assets/${file}`;
};

const rows = [
  ["main script", linked(/<script[^>]*src="\/(assets\/[^"]+\.js)"/)],
  ["style sheet", linked(/<link[^>]*href="\/(assets\/[^"]+\.css)"/)],
  ["AddFeedDialog", chunk("AddFeedDialog")],
  ["TransferDialog", chunk("TransferDialog")],
  ["ShortcutsDialog", chunk("ShortcutsDialog")],
  ["dialog frame", chunk("panel")],
].map(([what, file]) => {
  const bytes = readFileSync(path.join(dist, file));
  return { what, file, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
});

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const widths = [16, Math.max(...rows.map((r) => r.file.length)), 10, 10];
const line = (cells) => cells.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
console.log(line(["file", "path", "raw", "gzip"]));
for (const r of rows) console.log(line([r.what, r.file, kb(r.raw), kb(r.gzip)]));
const main = rows[0];
console.log(
  `main script ${kb(main.gzip)} gzipped: ${main.gzip <= MAIN_GOAL ? "within" : "OVER"} the ${kb(MAIN_GOAL)} goal`,
);
