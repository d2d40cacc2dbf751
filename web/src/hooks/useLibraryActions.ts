import { useMutation, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import type { Scope } from "@/lib/scope";
import { toastError } from "@/lib/toastError";

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * Changes to feeds and folders; each fetches the sidebar and the lists again on success. A rename
 * reports its slug change first and lets the new location render before fetching, so that the
 * list under the old slug is not asked for again.
 */
export function useLibraryActions(onSlugChange?: (oldScope: Scope, newScope: Scope) => void) {
  const client = useQueryClient();
  const refetch = () =>
    Promise.all([
      client.invalidateQueries({ queryKey: queryKeys.sidebar }),
      client.invalidateQueries({ queryKey: queryKeys.itemsAll }),
    ]);
  const options = { onSuccess: refetch, onError: toastError };
  return {
    moveFeed: useMutation({
      mutationFn: (v: { feed: string; folder: string | null; index: number }) => apiClient.moveFeed(v.feed, v.folder, v.index),
      ...options,
    }),
    moveFolder: useMutation({
      mutationFn: (v: { folder: string; index: number }) => apiClient.moveFolder(v.folder, v.index),
      ...options,
    }),
    renameFeed: useMutation({
      mutationFn: (v: { feed: string; title: string | null }) => apiClient.renameFeed(v.feed, v.title),
      onSuccess: async (renamed, v) => {
        onSlugChange?.({ kind: "feed", slug: v.feed }, { kind: "feed", slug: renamed.slug });
        await nextTask();
        await refetch();
      },
      onError: toastError,
    }),
    renameFolder: useMutation({
      mutationFn: (v: { folder: string; name: string }) => apiClient.renameFolder(v.folder, v.name),
      onSuccess: async (renamed, v) => {
        onSlugChange?.({ kind: "folder", slug: v.folder }, { kind: "folder", slug: renamed.slug });
        await nextTask();
        await refetch();
      },
      onError: toastError,
    }),
    createFolder: useMutation({ mutationFn: apiClient.createFolder, ...options }),
    unsubscribe: useMutation({ mutationFn: apiClient.unsubscribe, ...options }),
    deleteFolder: useMutation({ mutationFn: apiClient.deleteFolder, ...options }),
  };
}
