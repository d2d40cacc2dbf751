// A refresh brings its articles to the lists on screen as new rows on top; the loaded pages stay.
import type { Query, QueryClient, QueryKey } from "@tanstack/react-query";
import { queryKeys } from "./queryKeys";

type FetchMeta = NonNullable<Query["state"]["fetchMeta"]>;

// What a list fetch asks for, kept by the cache with the fetch (and by a fetch resumed after an update).
const NEWER_ONLY = { newerOnly: true } as FetchMeta;

/** Whether the fetch running for the list under `queryKey` asks only for its newer articles. */
export function asksNewerOnly(client: QueryClient, queryKey: QueryKey): boolean {
  const meta = client.getQueryCache().find({ queryKey, exact: true })?.state.fetchMeta;
  return (meta as { newerOnly?: boolean } | null | undefined)?.newerOnly === true;
}

/**
 * Marks every article list out of date and asks the shown ones for their newer articles only,
 * each once a fetch of it in flight has answered: that answer may predate the refresh. A list
 * shown later is fetched in full.
 */
export function askForNewerArticles(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: queryKeys.itemsAll, refetchType: "none" });
  for (const query of client.getQueryCache().findAll({ queryKey: queryKeys.itemsAll, type: "active" })) {
    if (query.isDisabled()) continue;
    // A failure is the cache's to report, as for any other fetch.
    const newer = () => query.fetch(undefined, { meta: NEWER_ONLY }).catch(() => {});
    if (query.state.fetchStatus === "idle") void newer();
    else void query.fetch(undefined, { cancelRefetch: false }).catch(() => {}).finally(newer);
  }
}
