import { useCallback, useState } from "react";
import { withExiting, type Shown } from "@/lib/presence";
import type { ItemSummary } from "@/lib/types";
import { ArticleRow } from "./ArticleRow";

interface ArticleRowsProps {
  articles: ItemSummary[];
  keys: string[];
  selection: string | null;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
}

const NONE: ReadonlySet<string> = new Set();

/** The rows of one list; a row that leaves it stays until it has faded out. */
export function ArticleRows({ articles, keys, selection, now, onOpen, onToggleStar }: ArticleRowsProps) {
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
  return (
    <ol className="flex flex-col">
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
