import { useMutation, useQueryClient, type MutationOptions, type QueryClient } from "@tanstack/react-query";
import { apiClient, type ItemPatch } from "@/lib/api";
import {
  applyItemPatch,
  interruptListFetches,
  restore,
  resumeListFetches,
  settleItemPatch,
  snapshot,
  type Interrupted,
  type Snapshot,
} from "@/lib/itemUpdate";
import type { ItemSummary } from "@/lib/types";
import { toastError } from "@/lib/toastError";

export interface ItemUpdate {
  /** The article as the reader saw it when they asked for the change. */
  article: ItemSummary;
  patch: ItemPatch;
}

interface UpdateContext {
  snap: Snapshot;
  interrupted: Interrupted[];
}

/** Shown at once, rolled back when the server refuses it. */
export function itemUpdateMutation(
  client: QueryClient,
  onError: (error: unknown) => void = toastError,
): MutationOptions<void, Error, ItemUpdate, UpdateContext> {
  return {
    mutationFn: ({ article, patch }) => apiClient.updateItem({ feed: article.feed_slug, slug: article.slug }, patch),
    onMutate: async ({ article, patch }) => {
      const interrupted = await interruptListFetches(client);
      const snap = snapshot(client);
      applyItemPatch(client, article, patch, new Date().toISOString());
      return { snap, interrupted };
    },
    onError: (error, _vars, context) => {
      if (context) restore(client, context.snap);
      onError(error);
    },
    onSettled: (_data, _error, { patch }, context) => {
      settleItemPatch(client, patch);
      // Asked once the change is stored, so that the answers hold it.
      if (context) resumeListFetches(client, context.interrupted);
    },
  };
}

/** Read and starred changes. */
export function useItemUpdate() {
  const client = useQueryClient();
  return useMutation(itemUpdateMutation(client));
}
