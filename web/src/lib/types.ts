// Answers of the local API, as the page reads them.

export interface SidebarFeed {
  slug: string;
  title: string;
  url: string;
  site_url: string | null;
  unread: number;
  last_error: string | null;
}

/** A sidebar feed row; `pending` marks the placeholder of a running subscription. */
export interface SidebarFeedView extends SidebarFeed {
  pending?: boolean;
}

export interface SidebarFolder<F extends SidebarFeed = SidebarFeed> {
  slug: string;
  name: string;
  unread: number;
  feeds: F[];
}

export interface Sidebar<F extends SidebarFeed = SidebarFeed> {
  total_unread: number;
  total_starred: number;
  folders: SidebarFolder<F>[];
  uncategorized: F[];
}

export type SidebarView = Sidebar<SidebarFeedView>;

export interface ItemSummary {
  slug: string;
  feed_slug: string;
  feed_title: string;
  url: string | null;
  title: string | null;
  author: string | null;
  summary: string | null;
  published_at: string;
  fetched_at: string;
  read_at: string | null;
  starred_at: string | null;
}

export interface Item extends ItemSummary {
  content_html: string | null;
}

export interface Page {
  items: ItemSummary[];
  next_cursor: string | null;
}

export interface SavedKey {
  hint: string;
  refused: boolean;
}

export interface Settings {
  ai_enabled: boolean;
  api_key: SavedKey | null;
}

/** How the sync service filters feeds in the cloud. */
export type AiFilters = "off" | "on" | "key-refused";

export interface SyncAccess {
  aiFilters: AiFilters;
}

/** The last sync pass's failure; RFC 3339 time. */
export interface SyncFailure {
  error: string;
  at: string | null;
}

/**
 * The sync account as the page sees it; `email` is null while signed out. `access_error` says
 * why the account record could not be fetched; `last_failure` is null once a pass succeeds.
 */
export interface SyncStatus {
  email: string | null;
  pending: number;
  access: SyncAccess | null;
  access_error: string | null;
  last_synced_at: string | null;
  last_failure: SyncFailure | null;
  /** Said while this device's clock is more than a minute behind the other devices'. */
  clock_warning: string | null;
  /** The account whose session the service ended, while changes wait here for it. */
  ended_email: string | null;
}

export interface Filters {
  wanted: string | null;
  unwanted: string | null;
}

export interface Added {
  slug: string;
  title: string;
  new_items: number;
  ai_folder: string | null;
}

export interface Renamed {
  slug: string;
}

export interface Folder {
  slug: string;
  name: string;
}

export interface Scheduled {
  scheduled: number;
}

export interface Marked {
  marked: number;
}

export interface ImportReport {
  added: number;
  skipped: number;
  invalid: string[];
}

export type PollerEvent =
  | { type: "batch_started"; feeds: number }
  | { type: "feed_refreshed"; feed: string; new_items: number }
  | { type: "feed_failed"; feed: string; error: string }
  | { type: "batch_finished"; health: "online" | "offline" }
  | { type: "feed_filtered"; feed: string; hidden: number; shown: number }
  | { type: "resync" };

export interface PollerStatus {
  running: boolean;
  offline: boolean;
  /** New articles of the batch that runs or ran last. */
  newItems: number;
}
