// Optimistic read and star changes across every cached copy of an article.
import type { InfiniteData, Query, QueryClient, QueryKey } from "@tanstack/react-query";
import type { ItemPatch } from "./api";
import { mutationKeys, queryKeys } from "./queryKeys";
import { articleKey, scopePath, type ArticleRef } from "./scope";
import type { Item, ItemSummary, Page, Sidebar } from "./types";

export type ListData = InfiniteData<Page, string | null>;

type Change = Partial<Pick<ItemSummary, "read_at" | "starred_at">>;

const STARRED_PATH = scopePath({ kind: "starred" });

function refOf(item: ItemSummary): ArticleRef {
  return { feed: item.feed_slug, slug: item.slug };
}

function mapPages(data: ListData, fn: (items: ItemSummary[]) => ItemSummary[]): ListData {
  return { ...data, pages: data.pages.map((page) => ({ ...page, items: fn(page.items) })) };
}

export function patchList(data: ListData, key: string, change: Change): ListData {
  return mapPages(data, (items) =>
    items.map((item) => (articleKey(refOf(item)) === key ? { ...item, ...change } : item)),
  );
}

export function removeFromList(data: ListData, key: string): ListData {
  return mapPages(data, (items) => items.filter((item) => articleKey(refOf(item)) !== key));
}

const floor0 = (n: number) => Math.max(0, n);

/** Moves the unread counts of a feed, its folder and the total by `delta`, none below 0. */
export function shiftUnread(sidebar: Sidebar, feed: string, delta: number): Sidebar {
  const bump = <T extends { slug: string; unread: number }>(f: T): T =>
    f.slug === feed ? { ...f, unread: floor0(f.unread + delta) } : f;
  return {
    ...sidebar,
    total_unread: floor0(sidebar.total_unread + delta),
    folders: sidebar.folders.map((folder) =>
      folder.feeds.some((f) => f.slug === feed)
        ? { ...folder, unread: floor0(folder.unread + delta), feeds: folder.feeds.map(bump) }
        : folder,
    ),
    uncategorized: sidebar.uncategorized.map(bump),
  };
}

export function shiftStarred(sidebar: Sidebar, delta: number): Sidebar {
  return { ...sidebar, total_starred: floor0(sidebar.total_starred + delta) };
}

export interface Snapshot {
  entries: [QueryKey, unknown][];
}

/** Copies of every cached list, opened article and the sidebar, for a roll-back. */
export function snapshot(client: QueryClient): Snapshot {
  const entries: [QueryKey, unknown][] = [];
  for (const key of [queryKeys.itemsAll, queryKeys.itemAll, queryKeys.sidebar]) {
    entries.push(...client.getQueriesData({ queryKey: key }));
  }
  return { entries };
}

export function restore(client: QueryClient, snap: Snapshot): void {
  for (const [key, data] of snap.entries) client.setQueryData(key, data);
}

/** Applies the patch to the cache ahead of the answer; `article` is the state the reader saw. */
export function applyItemPatch(
  client: QueryClient,
  article: ItemSummary,
  patch: ItemPatch,
  now: string,
): void {
  const key = articleKey(refOf(article));
  const change: Change = {};
  let unreadDelta = 0;
  let starredDelta = 0;
  if (patch.read !== undefined && patch.read !== (article.read_at !== null)) {
    change.read_at = patch.read ? now : null;
    unreadDelta = patch.read ? -1 : 1;
  }
  if (patch.starred !== undefined && patch.starred !== (article.starred_at !== null)) {
    change.starred_at = patch.starred ? now : null;
    starredDelta = patch.starred ? 1 : -1;
  }
  if (unreadDelta === 0 && starredDelta === 0) return;

  for (const [listKey, data] of client.getQueriesData<ListData>({ queryKey: queryKeys.itemsAll })) {
    if (!data) continue;
    const unstarFromStarred = starredDelta < 0 && listKey[1] === STARRED_PATH;
    client.setQueryData<ListData>(listKey, unstarFromStarred ? removeFromList(data, key) : patchList(data, key, change));
  }
  client.setQueryData<Item>(queryKeys.item(key), (item) => (item ? { ...item, ...change } : item));
  client.setQueryData<Sidebar>(queryKeys.sidebar, (sidebar) => {
    if (!sidebar) return sidebar;
    let next = sidebar;
    if (unreadDelta !== 0) next = shiftUnread(next, article.feed_slug, unreadDelta);
    if (starredDelta !== 0) next = shiftStarred(next, starredDelta);
    return next;
  });
}

/** A list fetch that an update cancelled, with what it was fetching (the next page or all). */
export interface Interrupted {
  query: Query;
  meta: Query["state"]["fetchMeta"];
}

/**
 * Cancels the list fetches in flight, so that a late answer cannot undo the change, and says
 * which they were: nothing else would ask for them again while their view stays as it is.
 */
export async function interruptListFetches(client: QueryClient): Promise<Interrupted[]> {
  const running = client
    .getQueryCache()
    .findAll({ queryKey: queryKeys.itemsAll, fetchStatus: "fetching" })
    .map((query) => ({ query, meta: query.state.fetchMeta }));
  await client.cancelQueries({ queryKey: queryKeys.itemsAll });
  return running;
}

/** Asks again for what `interruptListFetches` cancelled, unless something else already has. */
export function resumeListFetches(client: QueryClient, interrupted: Interrupted[]): void {
  const cache = client.getQueryCache();
  for (const { query, meta } of interrupted) {
    if (cache.get(query.queryHash) !== query || query.state.fetchStatus !== "idle") continue;
    // A failure is the cache's to report, as for any other fetch.
    query.fetch(undefined, meta ? { meta } : undefined).catch(() => {});
  }
}

/**
 * Resolves once no article update is on its way (or `signal` aborts), so that a list asked for
 * meanwhile is answered with the changes stored and does not undo them on the page.
 */
export function updatesStored(client: QueryClient, signal?: AbortSignal): Promise<void> {
  const cache = client.getMutationCache();
  const waiting = () => cache.find({ mutationKey: mutationKeys.itemUpdate, status: "pending" }) !== undefined;
  if (!waiting()) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      unsubscribe();
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const unsubscribe = cache.subscribe(() => {
      if (!waiting()) done();
    });
    signal?.addEventListener("abort", done);
  });
}

/** Cache work after the answer, whether it failed or not. */
export function settleItemPatch(client: QueryClient, patch: ItemPatch): void {
  void client.invalidateQueries({ queryKey: queryKeys.sidebar });
  if (patch.starred !== undefined) {
    void client.invalidateQueries({ queryKey: queryKeys.itemsOfPath(STARRED_PATH) });
  }
  void client.invalidateQueries({ queryKey: queryKeys.itemsAll, refetchType: "none" });
}

export type ToggledField = "read" | "starred";

/**
 * The change that turns `field` of an article over, with the article as the reader last left it:
 * the latest change asked for and not yet answered when there is one (its cache work may not have
 * run yet), else the article as shown.
 */
export function toggled(
  client: QueryClient,
  article: ItemSummary,
  field: ToggledField,
): { article: ItemSummary; patch: ItemPatch } {
  const key = articleKey(refOf(article));
  let on = field === "read" ? article.read_at !== null : article.starred_at !== null;
  const asked = client.getMutationCache().findAll({ mutationKey: mutationKeys.itemUpdate, status: "pending" });
  for (const mutation of asked) {
    const vars = mutation.state.variables as { article: ItemSummary; patch: ItemPatch } | undefined;
    const value = vars?.patch[field];
    if (vars && value !== undefined && articleKey(refOf(vars.article)) === key) on = value;
  }
  const stamp = new Date().toISOString();
  const seen: ItemSummary =
    field === "read"
      ? { ...article, read_at: on ? (article.read_at ?? stamp) : null }
      : { ...article, starred_at: on ? (article.starred_at ?? stamp) : null };
  return { article: seen, patch: field === "read" ? { read: !on } : { starred: !on } };
}
