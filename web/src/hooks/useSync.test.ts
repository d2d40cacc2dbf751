// @vitest-environment jsdom
import { focusManager, QueryObserver } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testClient } from "@/test/fixtures";
import type { SyncStatus } from "@/lib/types";
import { syncStatusQuery } from "./useSync";

const signedIn: SyncStatus = {
  email: "ann@example.com",
  pending: 3,
  access: { aiFilters: "off" },
  access_error: null,
  last_synced_at: null,
  last_failure: null,
  clock_warning: null,
  ended_email: null,
};
const signedOut: SyncStatus = { email: null, pending: 0, access: null, access_error: null, last_synced_at: null, last_failure: null, clock_warning: null, ended_email: null };

/**
 * Answers the status requests in turn with `answers`, the last one from then on. The answers
 * settle in microtasks alone, so the fake clock decides when each request is made.
 */
function statusServer(...answers: SyncStatus[]) {
  const asked = { count: 0 };
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      const answer = answers[Math.min(asked.count++, answers.length - 1)];
      return { ok: true, status: 200, json: async () => answer };
    }),
  );
  return asked;
}

function watch() {
  const observer = new QueryObserver(testClient(), syncStatusQuery);
  return { observer, stop: observer.subscribe(() => {}) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  focusManager.setFocused(undefined);
});

describe("the sync status", () => {
  it("is asked again every 10 s while signed in, and no more once signed out", async () => {
    const asked = statusServer(signedIn, { ...signedIn, pending: 1 }, signedOut);
    const { observer, stop } = watch();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked.count).toBe(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(asked.count).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(observer.getCurrentResult().data?.pending).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(observer.getCurrentResult().data?.email).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked.count).toBe(3);
    stop();
  });

  it("is not asked again while signed out", async () => {
    const asked = statusServer(signedOut);
    const { stop } = watch();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked.count).toBe(1);
    stop();
  });

  it("is not asked while the page is hidden", async () => {
    const asked = statusServer(signedIn);
    const { stop } = watch();
    await vi.advanceTimersByTimeAsync(0);
    focusManager.setFocused(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(asked.count).toBe(1);
    stop();
  });
});
