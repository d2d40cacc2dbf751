// Texts the page builds from numbers, dates and addresses (en-US).
import type { ImportReport } from "./types";

export function upperFirst(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function plural(count: number, one: string, many: string): string {
  return count === 1 ? one : many;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** Short age of a publication time, measured against `now`. */
export function relativeAge(published: string, now: number): string {
  const age = now - Date.parse(published);
  if (!(age >= MINUTE)) return "now";
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h`;
  const days = Math.floor(age / DAY);
  if (days < 7) return `${days}d`;
  if (days < 30) return `${Math.floor(days / 7)}w`;
  if (days < 365) return `${Math.floor(days / 30)}mo`;
  return `${Math.floor(days / 365)}y`;
}

const longDateFormat = new Intl.DateTimeFormat("en-US", { dateStyle: "long" });

export function longDate(time: string): string {
  const t = Date.parse(time);
  return Number.isNaN(t) ? "" : longDateFormat.format(t);
}

/** Words in the text of an article's HTML. */
export function wordCount(html: string | null): number {
  if (!html) return 0;
  const text = new DOMParser().parseFromString(html, "text/html").body?.textContent ?? "";
  return text.split(/\s+/).filter(Boolean).length;
}

export function readingTime(words: number): string | null {
  if (words <= 0) return null;
  return `${Math.max(1, Math.round(words / 230))} min read`;
}

const numberFormat = new Intl.NumberFormat("en-US");

export function formatNumber(n: number): string {
  return numberFormat.format(n);
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/** Title of the pending row shown while an address is being subscribed to. */
export function pendingTitle(address: string): string {
  const trimmed = address.trim();
  const withScheme = SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  try {
    const host = new URL(withScheme).hostname;
    return host.startsWith("www.") ? host.slice(4) : host;
  } catch {
    return trimmed;
  }
}

/** The line that reports an OPML import. */
export function importReportLine(report: ImportReport): string {
  const parts = [`Added ${report.added} ${plural(report.added, "feed", "feeds")}`];
  if (report.skipped > 0) parts.push(`skipped ${report.skipped} already subscribed`);
  const invalid = report.invalid.length;
  if (invalid > 0) {
    parts.push(`ignored ${invalid} ${plural(invalid, "invalid address", "invalid addresses")}`);
  }
  let line = `${parts.join(", ")}.`;
  if (report.added > 0) line += " They are being fetched now.";
  return line;
}
