import { useIsMutating, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { IDLE_POLLER } from "@/lib/pollerEvents";
import { waitForPollerRun } from "@/lib/pollerWait";
import { mutationKeys, queryKeys } from "@/lib/queryKeys";
import type { Scope } from "@/lib/scope";
import type { PollerStatus } from "@/lib/types";
import { toastError } from "@/lib/toastError";

/** Refresh of a scope; it runs until the poller run it asked for has ended. */
export function useRefresh() {
  const client = useQueryClient();
  return useMutation({
    mutationKey: mutationKeys.refresh,
    mutationFn: async (scope: Scope) => {
      const run = waitForPollerRun(client);
      const { scheduled } = await apiClient.refresh(scope);
      if (scheduled > 0) await run;
    },
    onError: toastError,
  });
}

/**
 * The poller's state, written only by the event stream; `select` picks the part a view shows, so
 * that it is drawn again only when that part changes (the new-article count moves with every feed).
 */
export function usePollerState<T = PollerStatus>(select?: (status: PollerStatus) => T): T {
  const { data } = useQuery({
    queryKey: queryKeys.poller,
    queryFn: () => IDLE_POLLER,
    initialData: IDLE_POLLER,
    enabled: false,
    staleTime: Infinity,
    gcTime: Infinity,
    ...(select && { select }),
  });
  return data as T;
}

const runningAndOffline = (s: PollerStatus) => (s.running ? 1 : 0) + (s.offline ? 2 : 0);

export function usePollerStatus(): { refreshing: boolean; offline: boolean } {
  const state = usePollerState(runningAndOffline);
  const refreshing = useIsMutating({ mutationKey: mutationKeys.refresh }) > 0;
  return { refreshing: (state & 1) !== 0 || refreshing, offline: (state & 2) !== 0 };
}
