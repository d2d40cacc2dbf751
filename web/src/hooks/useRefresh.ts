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

/** The poller's state, written only by the event stream. */
export function usePollerState(): PollerStatus {
  const { data } = useQuery({
    queryKey: queryKeys.poller,
    queryFn: () => IDLE_POLLER,
    initialData: IDLE_POLLER,
    enabled: false,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  return data;
}

export function usePollerStatus(): { refreshing: boolean; offline: boolean } {
  const poller = usePollerState();
  const refreshing = useIsMutating({ mutationKey: mutationKeys.refresh }) > 0;
  return { refreshing: poller.running || refreshing, offline: poller.offline };
}
