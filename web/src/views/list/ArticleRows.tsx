import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type Ref, type RefObject } from "react";
import { withExiting, type Shown } from "@/lib/presence";
import type { ItemSummary } from "@/lib/types";
import { ArticleRow } from "./ArticleRow";

/** What the list asks of its rows from outside. */
export interface ArticleRowsHandle {
  /** Scrolls the row of `key` into view with the least movement. */
  reveal(key: string): void;
}

interface ArticleRowsProps {
  ref?: Ref<ArticleRowsHandle>;
  scroller: RefObject<HTMLElement | null>;
  articles: ItemSummary[];
  keys: string[];
  selection: string | null;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
}

const NONE: ReadonlySet<string> = new Set();
// The height assumed for a row until it has been drawn once.
const ROW_HEIGHT = 112;
// Rows drawn beyond each edge of the view: enough for a key press or a short scroll, few enough
// that a long jump redraws little.
const OVERSCAN = 4;

/**
 * The rows of one list; a row that leaves it stays until it has faded out. Only the rows near
 * the view are in the document, so the cost of a frame does not grow with the list.
 */
export function ArticleRows({ ref, scroller, articles, keys, selection, now, onOpen, onToggleStar }: ArticleRowsProps) {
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

  // Where the list starts in the scrolling area, below the heading.
  const list = useRef<HTMLOListElement>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const area = scroller.current;
    if (!area || !list.current) return;
    const top = list.current.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
    if (Math.abs(top - margin) >= 1) setMargin(top);
  });

  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    getItemKey: (i) => shown[i]!.key,
    overscan: OVERSCAN,
    scrollMargin: margin,
    initialRect: { width: 0, height: window.innerHeight },
  });

  useImperativeHandle(
    ref,
    () => ({
      reveal: (key) => {
        const at = shown.findIndex((r) => r.key === key);
        if (at >= 0) virtualizer.scrollToIndex(at, { align: "auto" });
      },
    }),
    [shown, virtualizer],
  );

  const items = virtualizer.getVirtualItems();
  // A leaving row that is not drawn never finishes fading out, so it goes at once.
  useEffect(() => {
    const drawn = new Set(items.map((item) => shown[item.index]!.key));
    if (shown.some((r) => r.exiting && !drawn.has(r.key))) {
      setState((s) => ({ ...s, shown: s.shown.filter((r) => !r.exiting || drawn.has(r.key)) }));
    }
  });
  const above = items.length > 0 ? items[0]!.start - margin : 0;
  const below = items.length > 0 ? virtualizer.getTotalSize() - (items.at(-1)!.end - margin) : 0;
  return (
    <ol ref={list} className="flex flex-col" style={{ paddingTop: above, paddingBottom: below }}>
      {items.map((item) => {
        const row = shown[item.index]!;
        return (
          <ArticleRow
            key={row.key}
            ref={virtualizer.measureElement}
            index={item.index}
            rowKey={row.key}
            article={row.value}
            selected={row.key === selection}
            exiting={row.exiting}
            now={now}
            onOpen={onOpen}
            onToggleStar={onToggleStar}
            onExited={onExited}
          />
        );
      })}
    </ol>
  );
}
