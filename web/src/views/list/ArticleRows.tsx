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

  // Each row keeps its group, so that rows coming and going do not draw the others afresh.
  const lastGroups = useRef<RowGroup[]>([]);
  const groups = useMemo(
    () => (lastGroups.current = groupRows(lastGroups.current, shown.map((r) => r.key), GROUP_SIZE)),
    [shown],
  );
  const byKey = useMemo(() => new Map(shown.map((r) => [r.key, r])), [shown]);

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
        <div
          key={group.id}
          role="none"
          className="article-row-group"
          style={{ containIntrinsicSize: `auto ${group.keys.length * ROW_HEIGHT}px` }}
        >
          {group.keys.map((key) => {
            const row = byKey.get(key)!;
            return (
              <ArticleRow
                key={key}
                rowKey={key}
                article={row.value}
                selected={key === selection}
                exiting={row.exiting}
                now={now}
                onOpen={onOpen}
                onToggleStar={onToggleStar}
                onFocusRow={onFocusRow}
                onExited={onExited}
              />
            );
          })}
        </div>
      ))}
    </div>
  );
});
