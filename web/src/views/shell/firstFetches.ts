import type { QueryClient } from "@tanstack/react-query";
import { articleQuery, articlesQuery } from "@/hooks/useArticles";
import { sidebarQuery } from "@/hooks/useSidebarData";
import { isPendingSlug } from "@/lib/pending";
import { currentScope, locationPath, parseRoute } from "@/lib/route";
import { unreadOnlyFor } from "@/lib/scope";
import { readStored } from "@/lib/storage";

/**
 * Asks for what the first view shows (the sidebar and, on a list or an article, its list and
 * article) before the first render, so that the answers are on their way while it is drawn. The
 * views find these fetches in the cache and do not ask again.
 */
export function startFirstFetches(client: QueryClient): void {
  void client.prefetchQuery(sidebarQuery);
  const route = parseRoute(locationPath(window.location.pathname));
  if (route.kind !== "list") return;
  const scope = currentScope(route, window.history.state);
  if (!(scope.kind === "feed" && isPendingSlug(scope.slug))) {
    void client.prefetchInfiniteQuery(articlesQuery(scope, unreadOnlyFor(scope, readStored("unreadOnly", false))));
  }
  if (route.article) void client.prefetchQuery(articleQuery(route.article));
}
