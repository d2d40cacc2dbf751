// What each message of the event stream does to the cache.
import type { QueryClient } from "@tanstack/react-query";
import { throttledInvalidation } from "./coalesce";
import { askForNewerArticles } from "./newerArticles";
import { LOCAL_ROOTS, queryKeys } from "./queryKeys";
import type { PollerEvent, PollerStatus } from "./types";

export const IDLE_POLLER: PollerStatus = { running: false, offline: false, newItems: 0 };

export function pollerStatus(client: QueryClient): PollerStatus {
  return client.getQueryData<PollerStatus>(queryKeys.poller) ?? IDLE_POLLER;
}

function setPoller(client: QueryClient, change: Partial<PollerStatus>): void {
  client.setQueryData<PollerStatus>(queryKeys.poller, { ...pollerStatus(client), ...change });
}

/** Parses one message's data; anything that is not an event object is null. */
export function parsePollerEvent(data: string): PollerEvent | null {
  try {
    const value: unknown = JSON.parse(data);
    if (value && typeof value === "object" && typeof (value as { type?: unknown }).type === "string") {
      return value as PollerEvent;
    }
  } catch {
    // Not JSON: ignored.
  }
  return null;
}

// A batch of hundreds of feeds asks for the sidebar with each feed; its counts follow about once a second.
const SIDEBAR_INTERVAL = 1000;

/**
 * What applies the stream's events to the cache. Every refreshed feed asks for the sidebar
 * again; those asks are answered at most once a second, and the batch's end has the last word.
 */
export function pollerEventHandler(client: QueryClient): (event: PollerEvent) => void {
  const sidebar = throttledInvalidation(client, queryKeys.sidebar, SIDEBAR_INTERVAL);
  return (event) => {
    switch (event.type) {
      case "batch_started":
        setPoller(client, { running: true, newItems: 0 });
        return;
      case "feed_refreshed":
        setPoller(client, { newItems: pollerStatus(client).newItems + event.new_items });
        sidebar.ask();
        return;
      case "feed_failed":
        sidebar.ask();
        return;
      case "batch_finished":
        setPoller(client, { running: false, offline: event.health === "offline" });
        sidebar.flush();
        askForNewerArticles(client);
        return;
      case "feed_filtered":
        sidebar.ask();
        void client.invalidateQueries({ queryKey: queryKeys.itemsAll });
        return;
      case "resync":
        void client.invalidateQueries({
          predicate: (query) => !LOCAL_ROOTS.has(String(query.queryKey[0])),
        });
        return;
      default:
        // Kinds this page does not know are ignored.
        return;
    }
  };
}
