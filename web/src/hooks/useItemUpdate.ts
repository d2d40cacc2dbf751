import { useMutation, useQueryClient, type MutationOptions, type QueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { apiClient, type ItemPatch } from "@/lib/api";
import {
  applyItemPatch,
  interruptListFetches,
  restore,
  resumeListFetches,
  settleItemPatch,
  snapshot,
  toggled,
  type Interrupted,
  type Snapshot,
  type ToggledField,
} from "@/lib/itemUpdate";
import { mutationKeys } from "@/lib/queryKeys";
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
    mutationKey: mutationKeys.itemUpdate,
    // One after the other, so that the server takes the changes in the order they were asked for.
    scope: { id: "itemUpdate" },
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

/**
 * Read and starred changes; `toggle` turns a field over from the state that the changes asked
 * for before it left, even when they were asked for within one task.
 */
export function useItemUpdate() {
  const client = useQueryClient();
  const mutation = useMutation(itemUpdateMutation(client));
  const { mutate } = mutation;
  const toggle = useCallback(
    (article: ItemSummary, field: ToggledField) => mutate(toggled(client, article, field)),
    [client, mutate],
  );
  return { ...mutation, toggle };
}
