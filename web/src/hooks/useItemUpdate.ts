import { useMutation, useQueryClient } from "@tanstack/react-query";
import { apiClient, type ItemPatch } from "@/lib/api";
import { applyItemPatch, restore, settleItemPatch, snapshot, type Snapshot } from "@/lib/itemUpdate";
import { queryKeys } from "@/lib/queryKeys";
import type { ItemSummary } from "@/lib/types";
import { toastError } from "@/lib/toastError";

interface Variables {
  article: ItemSummary;
  patch: ItemPatch;
}

/** Read and starred changes, shown at once and rolled back when the server refuses them. */
export function useItemUpdate() {
  const client = useQueryClient();
  return useMutation<void, Error, Variables, Snapshot>({
    mutationFn: ({ article, patch }) => apiClient.updateItem({ feed: article.feed_slug, slug: article.slug }, patch),
    onMutate: async ({ article, patch }) => {
      // A late list answer must not overwrite the change.
      await client.cancelQueries({ queryKey: queryKeys.itemsAll });
      const snap = snapshot(client);
      applyItemPatch(client, article, patch, new Date().toISOString());
      return snap;
    },
    onError: (error, _vars, snap) => {
      if (snap) restore(client, snap);
      toastError(error);
    },
    onSettled: (_data, _error, { patch }) => settleItemPatch(client, patch),
  });
}
