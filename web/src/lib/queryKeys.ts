// Cache keys; a key that is a prefix of others stands for all of them when made stale.

export const queryKeys = {
  sidebar: ["sidebar"] as const,
  settings: ["settings"] as const,
  sync: ["sync"] as const,
  appVersion: ["app-version"] as const,
  poller: ["poller"] as const,
  filtersAll: ["filters"] as const,
  filters: (feed: string) => ["filters", feed] as const,
  itemsAll: ["items"] as const,
  itemsOfPath: (scopePath: string) => ["items", scopePath] as const,
  items: (scopePath: string, unreadOnly: boolean) => ["items", scopePath, unreadOnly] as const,
  itemAll: ["item"] as const,
  item: (articleKey: string) => ["item", articleKey] as const,
  stored: (name: string) => ["stored", name] as const,
};

/** Cache entries that hold no server answer and so are never made stale. */
export const LOCAL_ROOTS: ReadonlySet<string> = new Set(["poller", "stored", "app-version"]);

export const mutationKeys = {
  addFeed: ["addFeed"] as const,
  refresh: ["refresh"] as const,
  itemUpdate: ["itemUpdate"] as const,
};
