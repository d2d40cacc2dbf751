import { infiniteQueryOptions, queryOptions, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { apiClient } from "@/lib/api";
import { firstPageAgain, heldPageAt, keepHeldArticles, newerOnTop } from "@/lib/firstPage";
import { updatesStored, type ListData } from "@/lib/itemUpdate";
import { asksNewerOnly } from "@/lib/newerArticles";
import { isPendingSlug } from "@/lib/pending";
import { queryKeys } from "@/lib/queryKeys";
import { articleKey, scopePath, type ArticleRef, type Scope } from "@/lib/scope";
import type { ItemSummary } from "@/lib/types";

/** One article list, page by page: each further page asks with the cursor of the one before. */
export function articlesQuery(scope: Scope, unreadOnly: boolean) {
  return infiniteQueryOptions({
    queryKey: queryKeys.items(scopePath(scope), unreadOnly),
    queryFn: async ({ pageParam, client, queryKey, signal }) => {
      await updatesStored(client, signal);
      const fetchPage = (cursor: string | null) => apiClient.items(scope, unreadOnly, cursor);
      const held = client.getQueryData<ListData>(queryKey);
      // A refresh asks for the new articles above the held ones and keeps the pages after the first.
      const newerOnly = held !== undefined && asksNewerOnly(client, queryKey);
      if (pageParam !== null) return (newerOnly && heldPageAt(held, pageParam)) || fetchPage(pageParam);
      if (newerOnly) return newerOnTop(fetchPage, held);
      // Asked again while pages are held: those stay, new articles come in above.
      return firstPageAgain(fetchPage, held?.pages[0]);
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.next_cursor ?? undefined,
    structuralSharing: (held, next) => keepHeldArticles(held as ListData | undefined, next as ListData),
    // A feed that is still being added has no articles to ask for.
    enabled: !(scope.kind === "feed" && isPendingSlug(scope.slug)),
  });
}

/** The pages of one article list and their articles, newest first. */
export function useArticles(scope: Scope, unreadOnly: boolean) {
  const query = useInfiniteQuery(articlesQuery(scope, unreadOnly));
  const articles = useMemo<ItemSummary[]>(() => query.data?.pages.flatMap((p) => p.items) ?? [], [query.data]);
  const keys = useMemo(() => articles.map((a) => articleKey({ feed: a.feed_slug, slug: a.slug })), [articles]);
  return { ...query, articles, keys };
}

export function articleQuery(ref: ArticleRef) {
  return queryOptions({ queryKey: queryKeys.item(articleKey(ref)), queryFn: () => apiClient.item(ref) });
}

/** One opened article. */
export function useArticle(ref: ArticleRef) {
  return useQuery(articleQuery(ref));
}
