import { useMutation, useQueryClient, type MutationOptions, type QueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import type { PendingFeed } from "@/lib/pending";
import { mutationKeys, queryKeys } from "@/lib/queryKeys";
import type { SettledSlugs } from "@/lib/settledSlugs";
import type { Added } from "@/lib/types";

export interface SubscribeVariables {
  url: string;
  folder: string | null;
  placeholder: PendingFeed;
}

/** The subscribe call; it counts as running until the sidebar and the lists are fetched again. */
export function subscribeMutation(client: QueryClient, settled: SettledSlugs): MutationOptions<Added, Error, SubscribeVariables> {
  const refetch = () =>
    Promise.all([
      client.invalidateQueries({ queryKey: queryKeys.sidebar }),
      client.invalidateQueries({ queryKey: queryKeys.itemsAll }),
    ]);
  return {
    mutationKey: mutationKeys.addFeed,
    mutationFn: async ({ url, folder, placeholder }) => {
      let added: Added;
      try {
        added = await apiClient.subscribe(url, folder);
      } catch (error) {
        void refetch();
        throw error;
      }
      settled.set(added.slug, placeholder.slug);
      await refetch();
      return added;
    },
  };
}

export function useSubscribe(settled: SettledSlugs) {
  const client = useQueryClient();
  return useMutation(subscribeMutation(client, settled));
}
