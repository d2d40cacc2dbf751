import { queryOptions, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import { toastError } from "@/lib/toastError";

/** How often the status is asked again while signed in, so the page follows the sync task. */
export const SYNC_REFRESH_MS = 10_000;

// Polling stops while the page is hidden: intervals do not run in the background by default.
export const syncStatusQuery = queryOptions({
  queryKey: queryKeys.sync,
  queryFn: apiClient.sync,
  refetchInterval: (query) => (query.state.data?.email ? SYNC_REFRESH_MS : false),
});

export function useSyncStatus() {
  return useQuery(syncStatusQuery);
}

export function useSyncActions() {
  const client = useQueryClient();
  const options = {
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.sync }),
    onError: toastError,
  };
  return {
    // Asking for a code changes nothing that the page shows.
    startLogin: useMutation({ mutationFn: apiClient.startSyncLogin, onError: toastError }),
    finishLogin: useMutation({
      mutationFn: ({ email, code }: { email: string; code: string }) => apiClient.finishSyncLogin(email, code),
      ...options,
    }),
    signOut: useMutation({ mutationFn: apiClient.signOutSync, ...options }),
    setCloudKey: useMutation({ mutationFn: apiClient.setCloudKey, ...options }),
    sendSavedKeyToCloud: useMutation({ mutationFn: apiClient.sendSavedKeyToCloud, ...options }),
    removeCloudKey: useMutation({ mutationFn: apiClient.removeCloudKey, ...options }),
  };
}
