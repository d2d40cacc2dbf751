// Rows that leave a list stay on screen, where they were, until their exit animation ends.
// Linear in the length of the list, which may hold thousands of rows.

export interface Shown<T> {
  key: string;
  value: T;
  exiting: boolean;
}

/**
 * The rows to show for the present `keys`/`values`: those, in their order, with each row of
 * `shown` that is no longer present kept after the row it followed before (or first).
 * Rows whose exit has finished (`gone`) are dropped.
 */
export function withExiting<T>(shown: Shown<T>[], keys: string[], values: T[], gone: ReadonlySet<string>): Shown<T>[] {
  const present = new Set(keys);
  // Leaving rows, grouped by the present row they followed (null: before every present row).
  const after = new Map<string | null, Shown<T>[]>();
  let anchor: string | null = null;
  for (const row of shown) {
    if (present.has(row.key)) {
      anchor = row.key;
    } else if (!gone.has(row.key)) {
      const group = after.get(anchor) ?? [];
      group.push(row.exiting ? row : { ...row, exiting: true });
      after.set(anchor, group);
    }
  }
  const result: Shown<T>[] = [...(after.get(null) ?? [])];
  keys.forEach((key, i) => {
    result.push({ key, value: values[i]!, exiting: false });
    const group = after.get(key);
    if (group) result.push(...group);
  });
  return result;
}
