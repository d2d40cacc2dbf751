import type { QueryClient, QueryKey } from "@tanstack/react-query";

/**
 * Marks `queryKey` stale so that its shown queries are fetched again, with at most one fetch in
 * flight and one waiting: asked while a fetch runs, it lets that fetch finish and then starts
 * one more, which answers for every ask made in the meantime.
 */
export function coalescedInvalidation(client: QueryClient, queryKey: QueryKey): () => void {
  let waiting = false;
  return () => {
    if (waiting) return;
    if (client.isFetching({ queryKey }) === 0) {
      void client.invalidateQueries({ queryKey });
      return;
    }
    waiting = true;
    // Without cancelling, this resolves when the fetch in flight ends.
    void client.invalidateQueries({ queryKey }, { cancelRefetch: false }).finally(() => {
      waiting = false;
      void client.invalidateQueries({ queryKey }, { cancelRefetch: false });
    });
  };
}
