import { infiniteQueryOptions, queryOptions, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { apiClient } from "@/lib/api";
import { firstPageAgain, keepHeldArticles } from "@/lib/firstPage";
import { updatesStored, type ListData } from "@/lib/itemUpdate";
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
      if (pageParam !== null) return apiClient.items(scope, unreadOnly, pageParam);
      // Asked again while pages are held: those stay, new articles come in above.
      const held = client.getQueryData<ListData>(queryKey)?.pages[0];
      return firstPageAgain((cursor) => apiClient.items(scope, unreadOnly, cursor), held);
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
