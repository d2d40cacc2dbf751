// Rows of a long list in groups that the browser draws or skips as a whole while out of view:
// a few hundred groups cost far less to follow while scrolling than thousands of rows.

export interface RowGroup {
  id: number;
  keys: string[];
}

/**
 * The groups for the rows `keys`, in order, keeping every row that was in `previous` in the
 * group it had, so that no row moves between groups (and is drawn afresh) as others come and
 * go. A new row joins the group it is inserted into, or the last one when that has fewer than
 * `size` rows; otherwise it starts a group. Rows that have left are dropped, and so are
 * groups left empty.
 */
export function groupRows(previous: readonly RowGroup[], keys: readonly string[], size: number): RowGroup[] {
  const groupOf = new Map<string, number>();
  let nextId = 0;
  for (const group of previous) {
    for (const key of group.keys) groupOf.set(key, group.id);
    nextId = Math.max(nextId, group.id + 1);
  }
  // The group of the next row that already had one, for each place in `keys`.
  const ahead: (number | undefined)[] = new Array(keys.length);
  let following: number | undefined;
  for (let i = keys.length - 1; i >= 0; i--) {
    ahead[i] = following;
    following = groupOf.get(keys[i]!) ?? following;
  }

  const result: RowGroup[] = [];
  const used = new Set<number>();
  // Where the rows of an old group continue when new rows were inserted between them.
  const renamed = new Map<number, number>();
  keys.forEach((key, i) => {
    const last = result.at(-1);
    const old = groupOf.get(key);
    if (old === undefined) {
      const inside = last !== undefined && ahead[i] !== undefined && renamed.get(ahead[i]!) === last.id;
      if (last && (inside || last.keys.length < size)) last.keys.push(key);
      else result.push({ id: nextId++, keys: [key] });
      return;
    }
    const id = renamed.get(old) ?? old;
    if (last?.id === id) {
      last.keys.push(key);
    } else if (!used.has(id)) {
      used.add(id);
      renamed.set(old, id);
      result.push({ id, keys: [key] });
    } else {
      // The order changed under the group: its rows after this point form a group of their own.
      const fresh = nextId++;
      renamed.set(old, fresh);
      used.add(fresh);
      result.push({ id: fresh, keys: [key] });
    }
  });
  return result;
}
