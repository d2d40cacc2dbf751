import { CheckCheckIcon } from "lucide-react";
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { IconButton } from "@/components/IconButton";
import { LoadingState } from "@/components/LoadingState";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { ViewHeader } from "@/components/ViewHeader";
import { useArticles } from "@/hooks/useArticles";
import { useDocumentTitle } from "@/hooks/useDocumentTitle";
import { useItemUpdate } from "@/hooks/useItemUpdate";
import { useMarkRead } from "@/hooks/useMarkRead";
import { useNow } from "@/hooks/useNow";
import { useViewKeys } from "@/hooks/useViewKeys";
import { openOriginal } from "@/lib/links";
import { isPendingSlug } from "@/lib/pending";
import { articleKey, unreadOnlyFor, type ArticleRef } from "@/lib/scope";
import { nearEnd, seenUntil as latest, stepSelection, survivingSelection } from "@/lib/selection";
import type { ItemSummary } from "@/lib/types";
import type { ViewChrome } from "@/views/shell/chrome";
import { ArticleRows, type ArticleRowsHandle } from "./ArticleRows";
import { EmptyList, WelcomePanel } from "./EmptyStates";
import { ListHeading } from "./ListHeading";
import { PagingMarker } from "./PagingMarker";
import { useSelectionPin } from "./useSelectionPin";

export interface ArticleListProps {
  chrome: ViewChrome;
  unreadPreference: boolean;
  onUnreadPreference(unreadOnly: boolean): void;
  initialSelection: string | null;
  onOpenArticle(ref: ArticleRef, fromKeyboard: boolean): void;
  onAddFeed(): void;
  onImport(): void;
}

const refOf = (a: ItemSummary): ArticleRef => ({ feed: a.feed_slug, slug: a.slug });
// The marker comes again after the rows once they are drawn.
const waitForRows = () => {};

export function ArticleList(props: ArticleListProps) {
  const { chrome } = props;
  const { scope, label, sidebar, lookup } = chrome;
  const unreadOnly = unreadOnlyFor(scope, props.unreadPreference);
  const pendingFeed = scope.kind === "feed" && isPendingSlug(scope.slug) ? lookup.feed(scope.slug) : undefined;
  const isPending = scope.kind === "feed" && isPendingSlug(scope.slug);
  const list = useArticles(scope, unreadOnly);
  const { articles, keys, hasNextPage, isFetchingNextPage, fetchNextPage } = list;
  // The rows are drawn in the background and in slices: a refresh can bring hundreds at once,
  // and the list's data arrives as an update that would otherwise be drawn in one go.
  const shownArticles = useDeferredValue(articles);
  const shownKeys = useDeferredValue(keys);
  const update = useItemUpdate();
  const markRead = useMarkRead();
  const now = useNow(60_000);
  const [selection, setSelection] = useState<string | null>(props.initialSelection);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const rows = useRef<ArticleRowsHandle>(null);
  // How the next selection change is brought to view: moved by the keys, it takes the focus; handed
  // on because its article left, it takes the focus only where the focus was lost with that row.
  // It names the selection it is for: an effect of an earlier render may run before that one's.
  const scrollToSelection = useRef<{ key: string; how: "keys" | "handed-on" } | null>(null);
  const revealed = useRef(false);

  // An article that leaves the list (read in an unread-only list, then fetched again) hands the
  // selection on to the one after it, so that the keys go on from where the reader was.
  const [listedKeys, setListedKeys] = useState(keys);
  if (listedKeys !== keys) {
    setListedKeys(keys);
    const next = survivingSelection(listedKeys, keys, selection);
    if (next !== selection) {
      if (next !== null) scrollToSelection.current = { key: next, how: "handed-on" };
      setSelection(next);
    }
  }

  useDocumentTitle(label, sidebar?.total_unread);

  const seen = useMemo(() => latest(articles.map((a) => a.fetched_at)), [articles]);
  const canMarkAll = seen !== null && scope.kind !== "starred";
  const selected = useMemo(
    () => (selection === null ? undefined : articles.find((a) => articleKey(refOf(a)) === selection)),
    [articles, selection],
  );

  const fetchMore = useCallback(() => {
    if (hasNextPage && !isFetchingNextPage) void fetchNextPage();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage]);

  // The keys step through the rows drawn, which may lag the data: the selection is always a row
  // on screen, and only the drawn end of the list asks for the next page.
  const move = (delta: 1 | -1) => {
    const next = stepSelection(shownKeys, selection, delta);
    if (next === null) return;
    scrollToSelection.current = { key: next, how: "keys" };
    setSelection(next);
    if (shownKeys === keys && nearEnd(shownKeys, next)) fetchMore();
  };

  // The remembered selection (the list is shown again after reading) is brought back to the
  // keyboard once its row is there; a selection the keys moved, right away.
  useEffect(() => {
    if (selection === null || !shownKeys.includes(selection)) return;
    const how = scrollToSelection.current?.key === selection ? scrollToSelection.current.how : null;
    if (!how && revealed.current) return;
    if (how) scrollToSelection.current = null;
    revealed.current = true;
    const active = document.activeElement;
    const focusLost = !active || active === document.body || (scroller.current?.contains(active) ?? false);
    rows.current?.reveal(selection, how !== "handed-on" || focusLost);
  }, [selection, shownKeys]);
  useSelectionPin(scroller, content, selection);

  const { toggle } = update;
  const toggleStar = useCallback((a: ItemSummary) => toggle(a, "starred"), [toggle]);
  const open = useCallback((a: ItemSummary) => props.onOpenArticle(refOf(a), false), [props.onOpenArticle]);
  const markAll = () => {
    if (canMarkAll) markRead.mutate({ scope, seenUntil: seen });
  };

  useViewKeys(
    {
      ...chrome.shortcuts,
      j: () => move(1),
      ArrowDown: () => move(1),
      k: () => move(-1),
      ArrowUp: () => move(-1),
      // Keys on the selected article are left to the browser while none is selected.
      ...(selected && {
        Enter: () => props.onOpenArticle(refOf(selected), true),
        o: () => props.onOpenArticle(refOf(selected), true),
        s: () => toggleStar(selected),
        m: () => toggle(selected, "read"),
        v: () => openOriginal(selected.url),
      }),
      A: markAll,
    },
    chrome.shortcutsEnabled,
  );

  const showToggle = scope.kind === "all" || scope.kind === "folder" || scope.kind === "feed";
  const actions = (
    <>
      {showToggle && (
        <ToggleGroup
          type="single"
          aria-label="Show"
          value={unreadOnly ? "unread" : "all"}
          onValueChange={(v) => v && props.onUnreadPreference(v === "unread")}
          className="mr-1"
        >
          <ToggleGroupItem value="all">All</ToggleGroupItem>
          <ToggleGroupItem value="unread">Unread</ToggleGroupItem>
        </ToggleGroup>
      )}
      <IconButton label="Mark all as read" keyHint="⇧A" disabled={!canMarkAll} onClick={markAll}>
        <CheckCheckIcon />
      </IconButton>
    </>
  );

  let body;
  if (isPending) {
    body = <LoadingState label={`Looking for the feed on ${pendingFeed?.title ?? label}…`} />;
  } else if (list.isPending) {
    body = null;
  } else if (shownArticles.length > 0) {
    body = (
      <>
        <ArticleRows
          key={String(unreadOnly)}
          ref={rows}
          articles={shownArticles}
          keys={shownKeys}
          selection={selection}
          now={now}
          onOpen={open}
          onToggleStar={toggleStar}
          onFocusRow={setSelection}
        />
        {/* After the drawn rows: rows not drawn yet are no reason to ask for more. */}
        {hasNextPage && (
          <PagingMarker key={shownKeys.length} root={scroller} onVisible={shownKeys === keys ? fetchMore : waitForRows} />
        )}
      </>
    );
  } else if (sidebar && !lookup.hasFeeds) {
    body = <WelcomePanel onAdd={props.onAddFeed} onImport={props.onImport} />;
  } else {
    body = <EmptyList kind={scope.kind === "starred" ? "starred" : unreadOnly ? "unread" : "other"} />;
  }

  return (
    <>
      <ViewHeader chrome={chrome} actions={actions} />
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto">
        <div ref={content} className="mx-auto max-w-190 px-5 pt-11 pb-24 md:px-8">
          <ListHeading label={label} scope={scope} sidebar={sidebar} lookup={lookup} />
          {body}
        </div>
      </div>
    </>
  );
}
