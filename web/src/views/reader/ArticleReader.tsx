import { useEffect, useMemo, useRef } from "react";
import { LoadingState } from "@/components/LoadingState";
import { ViewHeader } from "@/components/ViewHeader";
import { useArticle, useArticles } from "@/hooks/useArticles";
import { useDocumentTitle } from "@/hooks/useDocumentTitle";
import { useItemUpdate } from "@/hooks/useItemUpdate";
import { useViewKeys } from "@/hooks/useViewKeys";
import { wordCount } from "@/lib/format";
import { openOriginal } from "@/lib/links";
import { articleKey, type ArticleRef } from "@/lib/scope";
import { nearEnd, neighbour } from "@/lib/selection";
import type { ViewChrome } from "@/views/shell/chrome";
import { ArticleBody } from "./ArticleBody";
import { ReaderToolbar } from "./ReaderToolbar";

export interface ArticleReaderProps {
  chrome: ViewChrome;
  articleRef: ArticleRef;
  unreadOnly: boolean;
  onBack(): void;
  onOpenArticle(ref: ArticleRef, fromKeyboard: boolean): void;
}

const parseKey = (key: string): ArticleRef => {
  const at = key.indexOf("/");
  return { feed: key.slice(0, at), slug: key.slice(at + 1) };
};

export function ArticleReader({ chrome, articleRef, unreadOnly, onBack, onOpenArticle }: ArticleReaderProps) {
  const key = articleKey(articleRef);
  const query = useArticle(articleRef);
  const article = query.data;
  const list = useArticles(chrome.scope, unreadOnly);
  const update = useItemUpdate();
  const scroller = useRef<HTMLDivElement>(null);
  const autoRead = useRef<string | null>(null);
  const words = useMemo(() => wordCount(article?.content_html ?? null), [article?.content_html]);

  useDocumentTitle(article?.title ?? chrome.label, chrome.sidebar?.total_unread);

  // The keyboard goes to the article, so that the arrows, Space and the page keys scroll it.
  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
    scroller.current?.focus({ preventScroll: true });
  }, [key]);

  // Opening marks the article read once; marking it unread again while open keeps it unread.
  // The key is remembered even when the article arrives already read, so that `m` on it sticks.
  useEffect(() => {
    if (!article || autoRead.current === key) return;
    autoRead.current = key;
    if (article.read_at === null) update.mutate({ article, patch: { read: true } });
  }, [article, key]);

  const go = (delta: 1 | -1) => {
    const next = neighbour(list.keys, key, delta);
    if (next !== null) onOpenArticle(parseKey(next), true);
    if (nearEnd(list.keys, next ?? key) && list.hasNextPage && !list.isFetchingNextPage) void list.fetchNextPage();
  };
  const toggleStar = () => article && update.toggle(article, "starred");
  const toggleRead = () => article && update.toggle(article, "read");

  useViewKeys(
    {
      ...chrome.shortcuts,
      j: () => go(1),
      k: () => go(-1),
      ...(article && {
        s: toggleStar,
        m: toggleRead,
        v: () => openOriginal(article.url),
      }),
      Escape: onBack,
      u: onBack,
    },
    chrome.shortcutsEnabled,
  );

  let body;
  if (query.isError) {
    body = <p className="px-8 py-20 text-center text-[17px] font-medium">This article no longer exists.</p>;
  } else if (!article) {
    body = <LoadingState label="Loading the article…" />;
  } else {
    body = (
      <ArticleBody
        article={article}
        siteUrl={chrome.lookup.feed(article.feed_slug)?.site_url}
        words={words}
        onOpenFeed={() => chrome.onNavigate({ kind: "feed", slug: article.feed_slug })}
      />
    );
  }

  return (
    <>
      <ViewHeader
        chrome={chrome}
        onBack={onBack}
        crumb={article?.title ?? undefined}
        actions={
          article && !query.isError ? (
            <ReaderToolbar article={article} words={words} onToggleStar={toggleStar} onToggleRead={toggleRead} />
          ) : null
        }
      />
      <div ref={scroller} tabIndex={-1} className="min-h-0 flex-1 overflow-y-auto outline-none">
        {body}
      </div>
    </>
  );
}
