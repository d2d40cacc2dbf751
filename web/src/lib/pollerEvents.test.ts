import { QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { parsePollerEvent, pollerEventHandler, pollerStatus } from "./pollerEvents";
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
  pollerEventHandler(client)(event);
  return client
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.isInvalidated)
    .map((q) => q.queryKey.join(" "))
    .sort();
}

describe("pollerEventHandler", () => {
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

  it("follows a batch in the poller status, with the new articles it brought", () => {
    const client = testClient();
    const apply = pollerEventHandler(client);
    expect(pollerStatus(client)).toEqual({ running: false, offline: false, newItems: 0 });
    apply({ type: "batch_started", feeds: 2 });
    apply({ type: "feed_refreshed", feed: "a", new_items: 2 });
    apply({ type: "feed_refreshed", feed: "b", new_items: 3 });
    expect(pollerStatus(client)).toEqual({ running: true, offline: false, newItems: 5 });
    apply({ type: "batch_finished", health: "offline" });
    expect(pollerStatus(client)).toEqual({ running: false, offline: true, newItems: 5 });
    apply({ type: "batch_started", feeds: 1 });
    expect(pollerStatus(client)).toEqual({ running: true, offline: true, newItems: 0 });
    apply({ type: "batch_finished", health: "online" });
    expect(pollerStatus(client)).toEqual({ running: false, offline: false, newItems: 0 });
  });
});

describe("the sidebar fetches that events ask for", () => {
  afterEach(() => vi.useRealTimers());

  it("start at most once a second, never two at once, and the batch's end has the last word", async () => {
    vi.useFakeTimers();
    const client = testClient();
    const answers: ((n: number) => void)[] = [];
    const sidebar = new QueryObserver(client, {
      queryKey: queryKeys.sidebar,
      queryFn: () => new Promise<number>((resolve) => answers.push(resolve)),
    });
    const stop = sidebar.subscribe(() => {});
    answers.shift()!(0);
    await vi.waitFor(() => expect(sidebar.getCurrentResult().data).toBe(0));

    const apply = pollerEventHandler(client);
    const refreshed = () => apply({ type: "feed_refreshed", feed: "a", new_items: 1 });
    // The first ask starts a fetch at once; the next 49 within the second wait for one more.
    for (let i = 0; i < 50; i++) refreshed();
    expect(answers).toHaveLength(1);
    answers.shift()!(1);
    await vi.advanceTimersByTimeAsync(900);
    expect(answers).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(answers).toHaveLength(1);
    // Asked while that one is in flight, the batch's end waits for it and then asks once more.
    refreshed();
    apply({ type: "batch_finished", health: "online" });
    expect(answers).toHaveLength(1);
    answers.shift()!(2);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    answers.shift()!(3);
    await vi.waitFor(() => expect(sidebar.getCurrentResult().data).toBe(3));
    await vi.advanceTimersByTimeAsync(5000);
    expect(answers).toHaveLength(0);
    stop();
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
