// Moving through a list by keyboard.

/** The next selection one step down (+1) or up (-1); the first article when none is selected yet. */
export function stepSelection(keys: readonly string[], selection: string | null, delta: 1 | -1): string | null {
  if (keys.length === 0) return null;
  const at = selection === null ? -1 : keys.indexOf(selection);
  if (at < 0) return keys[0]!;
  return keys[Math.min(keys.length - 1, Math.max(0, at + delta))]!;
}

/** The neighbour of an open article in its list, or null at either end or when it is not listed. */
export function neighbour(keys: readonly string[], key: string, delta: 1 | -1): string | null {
  const at = keys.indexOf(key);
  if (at < 0) return null;
  return keys[at + delta] ?? null;
}

/** Whether a key is among the last few loaded, so that the next page should be fetched. */
export function nearEnd(keys: readonly string[], key: string, within = 5): boolean {
  const at = keys.indexOf(key);
  return at >= 0 && at >= keys.length - within;
}

/** The latest first-stored time among the loaded articles (RFC 3339 texts of one form). */
export function seenUntil(fetched: readonly string[]): string | null {
  let max: string | null = null;
  for (const t of fetched) if (max === null || t > max) max = t;
  return max;
}

/**
 * Where the selection goes when the list's articles change from `before` to `after`: it stays
 * while its article is listed; when that article has left, it moves to the first article after
 * it (in the order before) that is still listed, else to the nearest one before it. A selection
 * that was not listed before stays as it is: its article may not have been loaded yet.
 */
export function survivingSelection(
  before: readonly string[],
  after: readonly string[],
  selection: string | null,
): string | null {
  if (selection === null) return null;
  const present = new Set(after);
  if (present.has(selection)) return selection;
  const at = before.indexOf(selection);
  if (at < 0) return selection;
  for (let i = at + 1; i < before.length; i++) if (present.has(before[i]!)) return before[i]!;
  for (let i = at - 1; i >= 0; i--) if (present.has(before[i]!)) return before[i]!;
  return null;
}
