import type { QueryClient, QueryKey } from "@tanstack/react-query";

export interface ThrottledInvalidation {
  /** Asks for a fetch: at once when the last one started `interval` ago, else when that has passed. */
  ask(): void;
  /** Asks for a fetch now, or right after the one in flight: the last word after a run of asks. */
  flush(): void;
}

/**
 * Marks `queryKey` stale so that its shown queries are fetched again, at most once per `interval`
 * and never twice at once: asks in between are answered together by the next fetch. A fetch
 * asked for while one is in flight starts once that has answered, because that answer may
 * predate what was asked for.
 */
export function throttledInvalidation(client: QueryClient, queryKey: QueryKey, interval: number): ThrottledInvalidation {
  let lastStart = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chained = false;

  const start = () => {
    if (client.isFetching({ queryKey }) > 0) {
      if (chained) return;
      chained = true;
      // Without cancelling, this resolves when the fetch in flight ends.
      void client.invalidateQueries({ queryKey }, { cancelRefetch: false }).finally(() => {
        chained = false;
        start();
      });
      return;
    }
    lastStart = Date.now();
    void client.invalidateQueries({ queryKey });
  };
  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  return {
    ask() {
      if (timer !== null || chained) return;
      const wait = lastStart + interval - Date.now();
      if (wait <= 0) {
        start();
        return;
      }
      timer = setTimeout(() => {
        timer = null;
        start();
      }, wait);
    },
    flush() {
      cancelTimer();
      start();
    },
  };
}
