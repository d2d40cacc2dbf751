// Placeholder feeds shown while a subscription runs, and lookups over the sidebar data.
import type { Sidebar, SidebarFeedView, SidebarFolder, SidebarView } from "./types";

const PENDING_PREFIX = "~adding-";

export function isPendingSlug(slug: string): boolean {
  return slug.startsWith(PENDING_PREFIX);
}

export function newPendingSlug(random = Math.random()): string {
  return PENDING_PREFIX + random.toString(36).slice(2);
}

export interface PendingFeed {
  slug: string;
  title: string;
  /** The folder slug the feed was asked into, or null. */
  folder: string | null;
}

function placeholderRow(p: PendingFeed): SidebarFeedView {
  return { slug: p.slug, title: p.title, url: "", site_url: null, unread: 0, last_error: null, pending: true };
}

function hasFeed(sidebar: Sidebar, slug: string): boolean {
  return (
    sidebar.uncategorized.some((f) => f.slug === slug) ||
    sidebar.folders.some((folder) => folder.feeds.some((f) => f.slug === slug))
  );
}

/**
 * The sidebar with the placeholders of running subscriptions added, each at the end of its folder
 * (or of the feeds outside folders). A placeholder whose real feed is already listed is left out.
 */
export function withPending(
  sidebar: Sidebar,
  pending: readonly PendingFeed[],
  settled: ReadonlyMap<string, string>,
): SidebarView {
  const arrived = new Set<string>();
  for (const [real, placeholder] of settled) {
    if (hasFeed(sidebar, real)) arrived.add(placeholder);
  }
  const shown = pending.filter((p) => !arrived.has(p.slug));
  if (shown.length === 0) return sidebar;
  const folders: SidebarFolder<SidebarFeedView>[] = sidebar.folders.map((f) => ({ ...f, feeds: [...f.feeds] }));
  const uncategorized: SidebarFeedView[] = [...sidebar.uncategorized];
  for (const p of shown) {
    const folder = p.folder === null ? undefined : folders.find((f) => f.slug === p.folder);
    (folder ? folder.feeds : uncategorized).push(placeholderRow(p));
  }
  return { ...sidebar, folders, uncategorized };
}

export interface Lookup {
  feed(slug: string): SidebarFeedView | undefined;
  folder(slug: string): SidebarFolder<SidebarFeedView> | undefined;
  /** The folder that holds a feed, if any. */
  folderOf(feed: string): SidebarFolder<SidebarFeedView> | undefined;
  hasFeeds: boolean;
}

export function buildLookup(sidebar: SidebarView | undefined): Lookup {
  const feeds = new Map<string, SidebarFeedView>();
  const folders = new Map<string, SidebarFolder<SidebarFeedView>>();
  const folderOfFeed = new Map<string, SidebarFolder<SidebarFeedView>>();
  for (const folder of sidebar?.folders ?? []) {
    folders.set(folder.slug, folder);
    for (const feed of folder.feeds) {
      feeds.set(feed.slug, feed);
      folderOfFeed.set(feed.slug, folder);
    }
  }
  for (const feed of sidebar?.uncategorized ?? []) feeds.set(feed.slug, feed);
  return {
    feed: (slug) => feeds.get(slug),
    folder: (slug) => folders.get(slug),
    folderOf: (slug) => folderOfFeed.get(slug),
    hasFeeds: feeds.size > 0,
  };
}
