// Keeps a refresh "running" for as long as the poller run it asked for.
import { hashKey, type QueryClient } from "@tanstack/react-query";
import { pollerStatus } from "./pollerEvents";
import { queryKeys } from "./queryKeys";

export const POLLER_START_LIMIT_MS = 10_000;

/**
 * Settles when a poller run that starts from now has ended, or after the time limit when no run
 * starts. Started before the refresh is sent, so that a quick run is not missed.
 */
export function waitForPollerRun(client: QueryClient, limitMs = POLLER_START_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let sawRunning = pollerStatus(client).running;
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const cache = client.getQueryCache();
    const pollerHash = hashKey(queryKeys.poller);

    const settle = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      unsubscribe();
      resolve();
    };
    const unsubscribe = cache.subscribe((event) => {
      if (event.type !== "updated" || event.query.queryHash !== pollerHash) return;
      if (pollerStatus(client).running) {
        sawRunning = true;
        clearTimeout(timer);
        timer = undefined;
      } else if (sawRunning) {
        settle();
      }
    });
    timer = setTimeout(settle, limitMs);
  });
}
