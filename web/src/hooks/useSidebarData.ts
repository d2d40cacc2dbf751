import { queryOptions, useMutationState, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { apiClient } from "@/lib/api";
import { buildLookup, withPending, type Lookup, type PendingFeed } from "@/lib/pending";
import { mutationKeys, queryKeys } from "@/lib/queryKeys";
import type { SettledSlugs } from "@/lib/settledSlugs";
import type { SidebarView } from "@/lib/types";
import type { SubscribeVariables } from "./useSubscribe";

export const sidebarQuery = queryOptions({ queryKey: queryKeys.sidebar, queryFn: apiClient.sidebar });

/** The placeholders of the subscribe calls that are running, in the order they started. */
export function usePendingFeeds(): PendingFeed[] {
  return useMutationState({
    filters: { mutationKey: mutationKeys.addFeed, status: "pending" },
    select: (m) => (m.state.variables as SubscribeVariables).placeholder,
  });
}

export interface SidebarData {
  sidebar: SidebarView | undefined;
  lookup: Lookup;
  isLoading: boolean;
}

/** The sidebar with the pending feeds of running subscribe calls added. */
export function useSidebarData(settled: SettledSlugs): SidebarData {
  const query = useQuery(sidebarQuery);
  const pending = usePendingFeeds();
  const settledMap = useSyncExternalStore(settled.subscribe, settled.snapshot);
  const pendingKey = pending.map((p) => p.slug).join(" ");

  // Runs after the layout effects of the same commit, so a row that just arrived still finds
  // its placeholder for the slide-in.
  useEffect(() => {
    settled.retain(new Set(pendingKey ? pendingKey.split(" ") : []));
  }, [settled, pendingKey]);

  const sidebar = useMemo(
    () => (query.data ? withPending(query.data, pending, settledMap) : undefined),
    // `pending` is a fresh array on every render; its slugs say whether it changed.
    [query.data, pendingKey, settledMap],
  );
  const lookup = useMemo(() => buildLookup(sidebar), [sidebar]);
  return { sidebar, lookup, isLoading: query.isPending };
}
