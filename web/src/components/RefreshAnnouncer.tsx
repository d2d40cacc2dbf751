import { useIsMutating } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { usePollerState } from "@/hooks/useRefresh";
import { mutationKeys } from "@/lib/queryKeys";

export function newArticlesText(n: number): string {
  if (n === 0) return "No new articles.";
  return n === 1 ? "1 new article." : `${n.toLocaleString("en-US")} new articles.`;
}

/**
 * Tells assistive technology, politely, when a refresh the reader asked for starts and ends and
 * what it brought, and when a background run brought new articles.
 */
export function RefreshAnnouncer() {
  const refreshing = useIsMutating({ mutationKey: mutationKeys.refresh }) > 0;
  const poller = usePollerState();
  const [message, setMessage] = useState("");
  const seen = useRef({ refreshing: false, running: false, ranInRefresh: false });

  useEffect(() => {
    const before = seen.current;
    let ranInRefresh = before.ranInRefresh;
    if (refreshing && !before.refreshing) {
      ranInRefresh = false;
      setMessage("Refreshing feeds");
    }
    if (refreshing && poller.running) ranInRefresh = true;
    if (!refreshing && before.refreshing) {
      setMessage(`Feeds refreshed. ${newArticlesText(ranInRefresh ? poller.newItems : 0)}`);
    } else if (!refreshing && before.running && !poller.running && poller.newItems > 0) {
      setMessage(newArticlesText(poller.newItems));
    }
    seen.current = { refreshing, running: poller.running, ranInRefresh };
  }, [refreshing, poller.running, poller.newItems]);

  return (
    <div role="status" aria-live="polite" className="sr-only">
      {message}
    </div>
  );
}
