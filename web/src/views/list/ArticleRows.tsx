import { useCallback, useImperativeHandle, useRef, useState, type Ref } from "react";
import { withExiting, type Shown } from "@/lib/presence";
import type { ItemSummary } from "@/lib/types";
import { ArticleRow } from "./ArticleRow";

/** What the list asks of its rows from outside. */
export interface ArticleRowsHandle {
  /** Scrolls the row of `key` into view with the least movement and puts the focus on it. */
  reveal(key: string): void;
}

interface ArticleRowsProps {
  ref?: Ref<ArticleRowsHandle>;
  articles: ItemSummary[];
  keys: string[];
  selection: string | null;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
}

const NONE: ReadonlySet<string> = new Set();

/**
 * The rows of one list; a row that leaves it stays until it has faded out. Every loaded row is
 * in the document, so that the browser's find reaches it; rows out of view skip their layout
 * and painting (the row style), so the cost of a frame does not grow with the list.
 */
export function ArticleRows({ ref, articles, keys, selection, now, onOpen, onToggleStar }: ArticleRowsProps) {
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

  const list = useRef<HTMLOListElement>(null);
  useImperativeHandle(
    ref,
    () => ({
      reveal: (key) => {
        const row = list.current?.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"]`);
        if (!row) return;
        row.scrollIntoView({ block: "nearest" });
        row.querySelector("a")?.focus({ preventScroll: true });
      },
    }),
    [],
  );

  return (
    <ol ref={list} className="flex flex-col">
      {shown.map((row) => (
        <ArticleRow
          key={row.key}
          rowKey={row.key}
          article={row.value}
          selected={row.key === selection}
          exiting={row.exiting}
          now={now}
          onOpen={onOpen}
          onToggleStar={onToggleStar}
          onExited={onExited}
        />
      ))}
    </ol>
  );
}
