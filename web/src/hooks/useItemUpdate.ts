import { useMutation, useQueryClient, type MutationOptions, type QueryClient } from "@tanstack/react-query";
import { apiClient, type ItemPatch } from "@/lib/api";
import { applyItemPatch, restore, settleItemPatch, snapshot, type Snapshot } from "@/lib/itemUpdate";
import { queryKeys } from "@/lib/queryKeys";
import type { ItemSummary } from "@/lib/types";
import { toastError } from "@/lib/toastError";

export interface ItemUpdate {
  /** The article as the reader saw it when they asked for the change. */
  article: ItemSummary;
  patch: ItemPatch;
}

/** Shown at once, rolled back when the server refuses it. */
export function itemUpdateMutation(
  client: QueryClient,
  onError: (error: unknown) => void = toastError,
): MutationOptions<void, Error, ItemUpdate, Snapshot> {
  return {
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
      onError(error);
    },
    onSettled: (_data, _error, { patch }) => settleItemPatch(client, patch),
  };
}

/** Read and starred changes. */
export function useItemUpdate() {
  const client = useQueryClient();
  return useMutation(itemUpdateMutation(client));
}
