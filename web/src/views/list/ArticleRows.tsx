import { memo, useCallback, useImperativeHandle, useMemo, useRef, useState, type Ref } from "react";
import { withExiting, type Shown } from "@/lib/presence";
import { groupRows, type RowGroup } from "@/lib/rowGroups";
import type { ItemSummary } from "@/lib/types";
import { ArticleRow } from "./ArticleRow";

/** What the list asks of its rows from outside. */
export interface ArticleRowsHandle {
  /** Scrolls the row of `key` into view with the least movement and puts the focus on it if asked. */
  reveal(key: string, focus: boolean): void;
}

interface ArticleRowsProps {
  ref?: Ref<ArticleRowsHandle>;
  articles: ItemSummary[];
  keys: string[];
  selection: string | null;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
  onFocusRow(key: string): void;
}

const NONE: ReadonlySet<string> = new Set();
// The height assumed for a row until it has been drawn.
const ROW_HEIGHT = 112;
const GROUP_SIZE = 25;

/**
 * The rows of one list; a row that leaves it stays until it has faded out. Every loaded row is
 * in the document, so that the browser's find reaches it; groups of rows out of view skip their
 * layout and painting, so the cost of a frame does not grow with the list. Drawn again only when
 * its own props change, not with every count the list's heading shows.
 */
export const ArticleRows = memo(function ArticleRows({
  ref,
  articles,
  keys,
  selection,
  now,
  onOpen,
  onToggleStar,
  onFocusRow,
}: ArticleRowsProps) {
  const [state, setState] = useState(() => ({ articles, shown: withExiting<ItemSummary>([], keys, articles, NONE) }));
  let shown: Shown<ItemSummary>[] = state.shown;
  if (state.articles !== articles) {
    shown = withExiting(state.shown, keys, articles, NONE);
    setState({ articles, shown });
  }
  const onExited = useCallback(
    (key: string) => setState((s) => ({ ...s, shown: s.shown.filter((r) => !(r.exiting && r.key === key)) })),
    [],
  );

  // Each row keeps its group, so that rows coming and going do not draw the others afresh; a
  // group whose rows are unchanged keeps its array and is not drawn again at all, so that a key
  // press or a refresh costs the groups it touches rather than the whole list.
  const lastGroups = useRef<RowGroup[]>([]);
  const lastRows = useRef(new Map<number, Shown<ItemSummary>[]>());
  const groups = useMemo(() => {
    const byKey = new Map(shown.map((r) => [r.key, r]));
    const grouped = (lastGroups.current = groupRows(lastGroups.current, shown.map((r) => r.key), GROUP_SIZE));
    const rowsOf = new Map<number, Shown<ItemSummary>[]>();
    for (const group of grouped) {
      const rows = group.keys.map((key) => byKey.get(key)!);
      const held = lastRows.current.get(group.id);
      const same = held?.length === rows.length && held.every((r, i) => r.value === rows[i]!.value && r.exiting === rows[i]!.exiting);
      rowsOf.set(group.id, same ? held : rows);
    }
    lastRows.current = rowsOf;
    return grouped.map((group) => ({ id: group.id, rows: rowsOf.get(group.id)! }));
  }, [shown]);

  const list = useRef<HTMLDivElement>(null);
  useImperativeHandle(
    ref,
    () => ({
      reveal: (key, focus) => {
        const row = list.current?.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"]`);
        if (!row) return;
        row.scrollIntoView({ block: "nearest" });
        if (focus) row.querySelector("a")?.focus({ preventScroll: true });
      },
    }),
    [],
  );

  return (
    <div ref={list} role="list">
      {groups.map((group) => (
        <ArticleRowGroup
          key={group.id}
          rows={group.rows}
          selection={group.rows.some((r) => r.key === selection) ? selection : null}
          now={now}
          onOpen={onOpen}
          onToggleStar={onToggleStar}
          onFocusRow={onFocusRow}
          onExited={onExited}
        />
      ))}
    </div>
  );
});

interface ArticleRowGroupProps {
  rows: Shown<ItemSummary>[];
  /** The selection when it is one of this group's rows. */
  selection: string | null;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
  onFocusRow(key: string): void;
  onExited(key: string): void;
}

const ArticleRowGroup = memo(function ArticleRowGroup({ rows, selection, now, ...handlers }: ArticleRowGroupProps) {
  return (
    <div role="none" className="article-row-group" style={{ containIntrinsicSize: `auto ${rows.length * ROW_HEIGHT}px` }}>
      {rows.map((row) => (
        <ArticleRow
          key={row.key}
          rowKey={row.key}
          article={row.value}
          selected={row.key === selection}
          exiting={row.exiting}
          now={now}
          {...handlers}
        />
      ))}
    </div>
  );
});
