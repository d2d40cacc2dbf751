// A list fetched again keeps what it had loaded: only its first page is asked for anew.
import { articleKey } from "./scope";
import { replaceEqualDeep, type InfiniteData } from "@tanstack/react-query";
import type { ItemSummary, Page } from "./types";

const keyOf = (a: ItemSummary) => articleKey({ feed: a.feed_slug, slug: a.slug });

/**
 * The first page of a list fetched again while `held` was its first page: the articles from the
 * top down to the last one `held` had, so that the pages after it are asked for with the cursors
 * they had before and the rows the reader has loaded stay loaded, with new articles above them.
 * When that article is gone (read in an unread-only list, removed), the pages asked for end
 * where the list has passed its place, and the later pages follow on from there.
 * `maxPages` bounds how many pages the top may have grown by.
 */
export async function firstPageAgain(
  fetchPage: (cursor: string | null) => Promise<Page>,
  held: Page | undefined,
  maxPages = 40,
): Promise<Page> {
  const first = await fetchPage(null);
  const last = held?.items.at(-1);
  if (!held || !last) return first;
  const lastKey = keyOf(last);
  const items = [...first.items];
  let cursor = first.next_cursor;
  for (let pages = 1; ; pages++) {
    const at = items.findIndex((a) => keyOf(a) === lastKey);
    if (at >= 0) {
      // Held's cursor names the place just after its last article; without one it was the whole list.
      return held.next_cursor === null ? { items, next_cursor: cursor } : { items: items.slice(0, at + 1), next_cursor: held.next_cursor };
    }
    const tail = items.at(-1);
    if (cursor === null || pages >= maxPages || (tail !== undefined && tail.published_at < last.published_at)) {
      return { items, next_cursor: cursor };
    }
    const more = await fetchPage(cursor);
    items.push(...more.items);
    cursor = more.next_cursor;
  }
}

type Pages = InfiniteData<Page, string | null>;

/**
 * The first page of `held` with the articles newer than any it holds on top, asked for from the
 * top down to the first held article met (or one older than its newest): what a refresh brings.
 * The pages after the first stay as held (`heldPageAt`), so that a refresh costs the new articles
 * rather than every page the reader has loaded. An article stored with an older date than the
 * newest held waits for the list to be fetched in full. When the new articles run past `maxPages`
 * pages, the page asked for last ends the first page with its own cursor and the later pages are
 * asked for again.
 */
export async function newerOnTop(fetchPage: (cursor: string | null) => Promise<Page>, held: Pages, maxPages = 40): Promise<Page> {
  const top = held.pages[0];
  const newest = top?.items[0];
  if (!top || !newest) return fetchPage(null);
  const keys = new Set(held.pages.flatMap((page) => page.items.map(keyOf)));
  const fresh: ItemSummary[] = [];
  let cursor: string | null = null;
  for (let pages = 0; pages < maxPages; pages++) {
    const page = await fetchPage(cursor);
    const reached = page.items.findIndex((a) => keys.has(keyOf(a)) || a.published_at < newest.published_at);
    fresh.push(...(reached < 0 ? page.items : page.items.slice(0, reached)));
    if (reached >= 0 || page.next_cursor === null) return fresh.length ? { ...top, items: [...fresh, ...top.items] } : top;
    cursor = page.next_cursor;
  }
  return { items: fresh, next_cursor: cursor };
}

/** The page that `held` has after its first at `cursor`. */
export function heldPageAt(held: Pages | undefined, cursor: string): Page | undefined {
  const at = held?.pageParams.indexOf(cursor) ?? -1;
  return at > 0 ? held?.pages[at] : undefined;
}

/**
 * `next` with each article that `held` already had, unchanged, as the object held, wherever it
 * now stands: articles coming in above move every other one's place in the pages, and a row
 * whose article is the same object is not drawn again. `held` itself when nothing changed.
 */
export function keepHeldArticles(held: Pages | undefined, next: Pages): Pages {
  if (!held) return next;
  const before = new Map<string, ItemSummary>();
  for (const page of held.pages) for (const item of page.items) before.set(keyOf(item), item);
  // The cache's own deep comparison, by article rather than by place.
  const keep = (item: ItemSummary) => {
    const was = before.get(keyOf(item));
    return was && replaceEqualDeep(was, item) === was ? was : item;
  };
  const pages = next.pages.map((page, i) => {
    const items = page.items.map(keep);
    const old = held.pages[i];
    const same = old && old.next_cursor === page.next_cursor && old.items.length === items.length && items.every((item, j) => item === old.items[j]);
    return same ? old : { ...page, items };
  });
  const unchanged =
    pages.length === held.pages.length &&
    pages.every((page, i) => page === held.pages[i]) &&
    next.pageParams.every((param, i) => param === held.pageParams[i]);
  return unchanged ? held : { ...next, pages };
}
