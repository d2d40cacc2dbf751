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
