import { describe, expect, it } from "vitest";
import { applyPollerEvent, parsePollerEvent, pollerStatus } from "./pollerEvents";
import { queryKeys } from "./queryKeys";
import { testClient } from "@/test/fixtures";
import type { PollerEvent } from "./types";

function seeded() {
  const client = testClient();
  client.setQueryData(queryKeys.sidebar, {});
  client.setQueryData(queryKeys.settings, {});
  client.setQueryData(queryKeys.items("/", false), {});
  client.setQueryData(queryKeys.items("/feeds/a", true), {});
  client.setQueryData(queryKeys.item("a/b"), {});
  client.setQueryData(queryKeys.filters("a"), {});
  client.setQueryData(queryKeys.stored("unreadOnly"), true);
  client.setQueryData(queryKeys.appVersion, "1.2.3");
  return client;
}

/** Names of the cache entries that an event made stale. */
function staleAfter(event: PollerEvent): string[] {
  const client = seeded();
  applyPollerEvent(client, event);
  return client
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.isInvalidated)
    .map((q) => q.queryKey.join(" "))
    .sort();
}

describe("applyPollerEvent", () => {
  it.each<[PollerEvent, string[]]>([
    [{ type: "batch_started", feeds: 3 }, []],
    [{ type: "feed_refreshed", feed: "a", new_items: 2 }, ["sidebar"]],
    [{ type: "feed_failed", feed: "a", error: "request timed out" }, ["sidebar"]],
    [{ type: "batch_finished", health: "online" }, ["items / false", "items /feeds/a true", "sidebar"]],
    [{ type: "feed_filtered", feed: "a", hidden: 1, shown: 0 }, ["items / false", "items /feeds/a true", "sidebar"]],
    [{ type: "resync" }, ["filters a", "item a/b", "items / false", "items /feeds/a true", "settings", "sidebar"]],
    [{ type: "something_new" } as unknown as PollerEvent, []],
  ])("%o makes stale %o", (event, stale) => {
    expect(staleAfter(event)).toEqual(stale);
  });

  it("follows a batch in the poller status", () => {
    const client = testClient();
    expect(pollerStatus(client)).toEqual({ running: false, offline: false });
    applyPollerEvent(client, { type: "batch_started", feeds: 1 });
    expect(pollerStatus(client)).toEqual({ running: true, offline: false });
    applyPollerEvent(client, { type: "batch_finished", health: "offline" });
    expect(pollerStatus(client)).toEqual({ running: false, offline: true });
    applyPollerEvent(client, { type: "batch_started", feeds: 1 });
    expect(pollerStatus(client)).toEqual({ running: true, offline: true });
    applyPollerEvent(client, { type: "batch_finished", health: "online" });
    expect(pollerStatus(client)).toEqual({ running: false, offline: false });
  });
});

describe("parsePollerEvent", () => {
  it("reads event objects and ignores anything else", () => {
    expect(parsePollerEvent('{"type":"resync"}')).toEqual({ type: "resync" });
    expect(parsePollerEvent("not json")).toBeNull();
    expect(parsePollerEvent("[1]")).toBeNull();
    expect(parsePollerEvent('{"kind":"resync"}')).toBeNull();
    expect(parsePollerEvent("null")).toBeNull();
  });
});
