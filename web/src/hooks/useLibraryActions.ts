import { useMutation, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import { toastError } from "@/lib/toastError";

/** Changes to feeds and folders; each fetches the sidebar and the lists again on success. */
export function useLibraryActions() {
  const client = useQueryClient();
  const options = {
    onSuccess: () =>
      Promise.all([
        client.invalidateQueries({ queryKey: queryKeys.sidebar }),
        client.invalidateQueries({ queryKey: queryKeys.itemsAll }),
      ]),
    onError: toastError,
  };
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
      ...options,
    }),
    renameFolder: useMutation({
      mutationFn: (v: { folder: string; name: string }) => apiClient.renameFolder(v.folder, v.name),
      ...options,
    }),
    createFolder: useMutation({ mutationFn: apiClient.createFolder, ...options }),
    unsubscribe: useMutation({ mutationFn: apiClient.unsubscribe, ...options }),
    deleteFolder: useMutation({ mutationFn: apiClient.deleteFolder, ...options }),
  };
}
