// Small fixtures shared by the unit tests.
import { QueryClient } from "@tanstack/react-query";
import type { ItemSummary, Page, Sidebar, SidebarFeed } from "@/lib/types";

export function testClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: false, gcTime: Infinity } } });
}

export function feed(slug: string, unread = 0): SidebarFeed {
  return { slug, title: slug.toUpperCase(), url: `https://${slug}.example/feed`, site_url: null, unread, last_error: null };
}

export function sidebarOf(folders: Record<string, SidebarFeed[]>, uncategorized: SidebarFeed[] = [], starred = 0): Sidebar {
  const fs = Object.entries(folders).map(([slug, feeds]) => ({
    slug,
    name: slug,
    unread: feeds.reduce((n, f) => n + f.unread, 0),
    feeds,
  }));
  const all = [...fs.flatMap((f) => f.feeds), ...uncategorized];
  return {
    total_unread: all.reduce((n, f) => n + f.unread, 0),
    total_starred: starred,
    folders: fs,
    uncategorized,
  };
}

export function article(feedSlug: string, slug: string, state: Partial<ItemSummary> = {}): ItemSummary {
  return {
    slug,
    feed_slug: feedSlug,
    feed_title: feedSlug,
    url: null,
    title: slug,
    author: null,
    summary: null,
    published_at: "2024-05-01T08:00:00Z",
    fetched_at: "2024-05-01T08:01:00Z",
    read_at: null,
    starred_at: null,
    ...state,
  };
}

export function pagesOf(...pages: ItemSummary[][]): { pages: Page[]; pageParams: (string | null)[] } {
  return {
    pages: pages.map((items, i) => ({ items, next_cursor: i < pages.length - 1 ? `c${i}` : null })),
    pageParams: pages.map((_, i) => (i === 0 ? null : `c${i - 1}`)),
  };
}
