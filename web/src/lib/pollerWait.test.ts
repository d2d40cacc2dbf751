import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollerEventHandler } from "./pollerEvents";
import { waitForPollerRun } from "./pollerWait";
import { testClient } from "@/test/fixtures";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function tracked(promise: Promise<void>) {
  const state = { settled: false };
  void promise.then(() => (state.settled = true));
  return state;
}

describe("waitForPollerRun", () => {
  it("gives up after 10 s when no run starts", async () => {
    const wait = tracked(waitForPollerRun(testClient()));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(wait.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(wait.settled).toBe(true);
  });

  it("once a run has started, waits for its end without a time limit", async () => {
    const client = testClient();
    const apply = pollerEventHandler(client);
    const wait = tracked(waitForPollerRun(client));
    apply( { type: "batch_started", feeds: 2 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(wait.settled).toBe(false);
    apply({ type: "feed_refreshed", feed: "a", new_items: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(wait.settled).toBe(false);
    apply({ type: "batch_finished", health: "online" });
    await vi.advanceTimersByTimeAsync(0);
    expect(wait.settled).toBe(true);
  });

  it("settles on the end of a run that was under way when it started", async () => {
    const client = testClient();
    const apply = pollerEventHandler(client);
    apply( { type: "batch_started", feeds: 2 });
    const wait = tracked(waitForPollerRun(client));
    apply({ type: "batch_finished", health: "offline" });
    await vi.advanceTimersByTimeAsync(0);
    expect(wait.settled).toBe(true);
  });
});
