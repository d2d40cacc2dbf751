// The one table of calls to the local API.
import { opmlText } from "./opmlText";
import { type ArticleRef, type Scope, scopeParams } from "./scope";
import type {
  Added,
  Filters,
  Folder,
  ImportReport,
  Item,
  Marked,
  Page,
  Renamed,
  Scheduled,
  Settings,
  Sidebar,
  SyncStatus,
} from "./types";

export class ApiRequestError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiRequestError";
    this.status = status;
  }
}

async function errorOf(res: Response): Promise<ApiRequestError> {
  let message = `Request failed (${res.status})`;
  try {
    const body: unknown = await res.json();
    if (body && typeof body === "object" && "error" in body && typeof body.error === "string") {
      message = body.error;
    }
  } catch {
    // Plain-text refusals of the HTTP layer carry no JSON.
  }
  return new ApiRequestError(res.status, message);
}

/** A busy library (503) is asked again after its Retry-After, this many times at most. */
const BUSY_RETRIES = 5;
const LONGEST_RETRY_WAIT_MS = 10_000;

function retryWait(res: Response): number {
  const header = res.headers.get("retry-after");
  const seconds = header === null ? NaN : Number(header);
  if (!Number.isFinite(seconds) || seconds < 0) return 1000;
  return Math.min(seconds * 1000, LONGEST_RETRY_WAIT_MS);
}

async function send<T>(method: string, path: string, init: RequestInit = {}): Promise<T> {
  let res = await fetch(path, { ...init, method });
  // The server answers busy before it changes anything, so asking again is safe.
  for (let retry = 0; res.status === 503 && retry < BUSY_RETRIES; retry++) {
    const wait = retryWait(res);
    await new Promise((resolve) => setTimeout(resolve, wait));
    res = await fetch(path, { ...init, method });
  }
  if (!res.ok) throw await errorOf(res);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

export function apiRequest<T>(method: string, path: string, body?: unknown): Promise<T> {
  if (body === undefined) return send<T>(method, path);
  return send<T>(method, path, {
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
}

const enc = encodeURIComponent;

/** The list query: the scope's selector, then the unread flag, then the cursor. */
export function itemsQuery(scope: Scope, unreadOnly: boolean, cursor?: string | null): string {
  const params = new URLSearchParams();
  const selector = scopeParams(scope);
  if (selector.folder !== undefined) params.append("folder", selector.folder);
  if (selector.feed !== undefined) params.append("feed", selector.feed);
  if (selector.starred) params.append("starred", "true");
  if (unreadOnly) params.append("unread", "true");
  if (cursor != null) params.append("cursor", cursor);
  return params.toString();
}

function itemPath(ref: ArticleRef): string {
  return `/api/feeds/${enc(ref.feed)}/items/${enc(ref.slug)}`;
}

function refreshBody(scope: Scope): { feed?: string; folder?: string } {
  if (scope.kind === "feed") return { feed: scope.slug };
  if (scope.kind === "folder") return { folder: scope.slug };
  return {};
}

export interface ItemPatch {
  read?: boolean;
  starred?: boolean;
}

export const apiClient = {
  sidebar: () => apiRequest<Sidebar>("GET", "/api/sidebar"),

  settings: () => apiRequest<Settings>("GET", "/api/settings"),
  saveApiKey: (key: string) => apiRequest<void>("PUT", "/api/settings/api-key", { key }),
  removeApiKey: () => apiRequest<void>("DELETE", "/api/settings/api-key"),
  setAi: (enabled: boolean) => apiRequest<void>("PUT", "/api/settings/ai", { enabled }),

  sync: () => apiRequest<SyncStatus>("GET", "/api/sync"),
  startSyncLogin: (email: string) => apiRequest<void>("POST", "/api/sync/login", { email }),
  finishSyncLogin: (email: string, code: string) =>
    apiRequest<void>("POST", "/api/sync/login/finish", { email, code }),
  signOutSync: () => apiRequest<void>("DELETE", "/api/sync"),
  setCloudKey: (key: string) => apiRequest<void>("PUT", "/api/sync/orrinbay-key", { key }),
  sendSavedKeyToCloud: () => apiRequest<void>("POST", "/api/sync/orrinbay-key/from-this-device"),
  removeCloudKey: () => apiRequest<void>("DELETE", "/api/sync/orrinbay-key"),

  filters: (feed: string) => apiRequest<Filters>("GET", `/api/feeds/${enc(feed)}/filters`),
  saveFilters: (feed: string, filters: Filters) =>
    apiRequest<void>("PUT", `/api/feeds/${enc(feed)}/filters`, {
      wanted: filters.wanted || null,
      unwanted: filters.unwanted || null,
    }),

  items: (scope: Scope, unreadOnly: boolean, cursor?: string | null) => {
    const query = itemsQuery(scope, unreadOnly, cursor);
    return apiRequest<Page>("GET", query ? `/api/items?${query}` : "/api/items");
  },
  item: (ref: ArticleRef) => apiRequest<Item>("GET", itemPath(ref)),
  updateItem: (ref: ArticleRef, patch: ItemPatch) => apiRequest<void>("PATCH", itemPath(ref), patch),
  markRead: (scope: Scope, seenUntil: string) =>
    apiRequest<Marked>("POST", "/api/items/mark-read", {
      ...scopeParams(scope),
      seen_until: seenUntil,
    }),

  subscribe: (url: string, folder: string | null) =>
    apiRequest<Added>("POST", "/api/feeds", { url, folder }),
  unsubscribe: (feed: string) => apiRequest<void>("DELETE", `/api/feeds/${enc(feed)}`),
  moveFeed: (feed: string, folder: string | null, index: number) =>
    apiRequest<void>("PUT", `/api/feeds/${enc(feed)}/position`, { folder, index }),
  renameFeed: (feed: string, title: string | null) =>
    apiRequest<Renamed>("PUT", `/api/feeds/${enc(feed)}/title`, { title }),

  createFolder: (name: string) => apiRequest<Folder>("POST", "/api/folders", { name }),
  renameFolder: (folder: string, name: string) =>
    apiRequest<Renamed>("PATCH", `/api/folders/${enc(folder)}`, { name }),
  moveFolder: (folder: string, index: number) =>
    apiRequest<void>("PUT", `/api/folders/${enc(folder)}/position`, { index }),
  deleteFolder: (folder: string) => apiRequest<void>("DELETE", `/api/folders/${enc(folder)}`),

  refresh: (scope: Scope) => apiRequest<Scheduled>("POST", "/api/refresh", refreshBody(scope)),

  importOpml: async (file: Blob) =>
    send<ImportReport>("POST", "/api/opml", {
      headers: { "content-type": "text/x-opml" },
      body: opmlText(new Uint8Array(await file.arrayBuffer())),
    }),
};

/** The export is a plain download of this address. */
export const OPML_EXPORT_PATH = "/api/opml";
