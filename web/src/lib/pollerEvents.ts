// What each message of the event stream does to the cache.
import type { QueryClient } from "@tanstack/react-query";
import { LOCAL_ROOTS, queryKeys } from "./queryKeys";
import type { PollerEvent, PollerStatus } from "./types";

export const IDLE_POLLER: PollerStatus = { running: false, offline: false };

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

export function applyPollerEvent(client: QueryClient, event: PollerEvent): void {
  switch (event.type) {
    case "batch_started":
      setPoller(client, { running: true });
      return;
    case "feed_refreshed":
    case "feed_failed":
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      return;
    case "batch_finished":
      setPoller(client, { running: false, offline: event.health === "offline" });
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      void client.invalidateQueries({ queryKey: queryKeys.itemsAll });
      return;
    case "feed_filtered":
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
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
}
