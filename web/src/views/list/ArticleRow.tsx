import { StarIcon } from "lucide-react";
import { memo, useLayoutEffect, useRef, type MouseEvent } from "react";
import { cn } from "@/lib/cn";
import { longDate, relativeAge } from "@/lib/format";
import { isModifiedClick } from "@/lib/router";
import { articlePath } from "@/lib/scope";
import type { ItemSummary } from "@/lib/types";

interface ArticleRowProps {
  article: ItemSummary;
  rowKey: string;
  selected: boolean;
  /** Left the list: fades out, then `onExited`. */
  exiting: boolean;
  now: number;
  onOpen(article: ItemSummary): void;
  onToggleStar(article: ItemSummary): void;
  /** The focus came into the row: the selection follows it. */
  onFocusRow(rowKey: string): void;
  onExited(rowKey: string): void;
}

const EXIT = { duration: 250, easing: "cubic-bezier(0.25, 0.1, 0.25, 1)", fill: "forwards" } as const;

/**
 * Folds the row away once it is leaving, then calls `onExited`. The browser's own animation, as a
 * refresh can draw hundreds of rows at once and an animated component costs each of them more
 * to draw than the row itself.
 */
function useExit(exiting: boolean, rowKey: string, onExited: (rowKey: string) => void) {
  const ref = useRef<HTMLLIElement>(null);
  useLayoutEffect(() => {
    const row = ref.current;
    if (!exiting || !row) return;
    if (typeof row.animate !== "function") return onExited(rowKey);
    const still = matchMedia("(prefers-reduced-motion: reduce)").matches;
    const frames = still
      ? [{ opacity: 1 }, { opacity: 0 }]
      : [{ opacity: 1, height: `${row.offsetHeight}px` }, { opacity: 0, height: "0px" }];
    const animation = row.animate(frames, EXIT);
    animation.finished.then(() => onExited(rowKey), () => {});
    return () => animation.cancel();
  }, [exiting, rowKey, onExited]);
  return ref;
}

export const ArticleRow = memo(function ArticleRow({
  article,
  rowKey,
  selected,
  exiting,
  now,
  onOpen,
  onToggleStar,
  onFocusRow,
  onExited,
}: ArticleRowProps) {
  const ref = useExit(exiting, rowKey, onExited);
  const unread = article.read_at === null;
  const starred = article.starred_at !== null;
  const title = article.title ?? "Untitled";
  const href = articlePath({ feed: article.feed_slug, slug: article.slug });
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (isModifiedClick(e)) return;
    e.preventDefault();
    onOpen(article);
  };
  return (
    <li
      ref={ref}
      data-key={rowKey}
      onFocus={() => onFocusRow(rowKey)}
      className="article-row group/row relative -mx-3 overflow-hidden"
    >
      <a
        href={href}
        onClick={onClick}
        // The row is the list's: Enter on it opens it as the list's selection.
        data-view-keys=""
        data-selected={selected ? "" : undefined}
        aria-current={selected ? "true" : undefined}
        // The selection follows the focus; the ring shows where the keyboard is.
        className="block rounded-[10px] py-3 pr-12 pl-3 outline-none transition-colors hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset data-[selected]:bg-secondary"
      >
        <h2
          dir="auto"
          className={cn(
            "line-clamp-2 text-[15px] leading-snug font-medium",
            unread ? "text-foreground" : "text-muted-foreground",
          )}
        >
          {/* Its own direction, so that the title alone sets the heading's. */}
          {unread && (
            <span dir="ltr" className="sr-only">
              Unread:{" "}
            </span>
          )}
          {title}
        </h2>
        <p className="mt-1 text-[13px] text-faint">
          <time dateTime={article.published_at} title={longDate(article.published_at)} className="tabular-nums">
            {relativeAge(article.published_at, now)}
          </time>
        </p>
        {article.summary && (
          <p dir="auto" className={cn("mt-1 line-clamp-2 text-[13px] leading-normal", unread ? "text-muted-foreground" : "text-faint")}>
            {article.summary}
          </p>
        )}
      </a>
      <button
        type="button"
        aria-label={`${starred ? "Unstar" : "Star"}: ${title}`}
        aria-pressed={starred}
        onClick={() => onToggleStar(article)}
        className={cn(
          "absolute top-2.5 right-2.5 flex size-7 items-center justify-center rounded-md outline-none transition-opacity hover:bg-background/70 focus-visible:opacity-100 focus-visible:ring-[3px] focus-visible:ring-ring/50",
          starred ? "text-foreground" : "text-faint opacity-0 group-hover/row:opacity-100 group-focus-within/row:opacity-100 group-has-[[data-selected]]/row:opacity-100",
        )}
      >
        <StarIcon className={cn("size-4", starred && "fill-current")} />
      </button>
    </li>
  );
});
