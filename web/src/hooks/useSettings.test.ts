import { describe, expect, it } from "vitest";
import type { Settings, SyncStatus } from "@/lib/types";
import { aiFiltersActive } from "./useSettings";

const on: Settings = { ai_enabled: true, api_key: { hint: "abcd", refused: false } };
const refused: Settings = { ai_enabled: true, api_key: { hint: "abcd", refused: true } };
const off: Settings = { ai_enabled: false, api_key: null };
const signedOut: SyncStatus = { email: null, pending: 0, access: null, access_error: null, last_synced_at: null, last_failure: null, clock_warning: null, ended_email: null };
const signedIn = (access: SyncStatus["access"]): SyncStatus => ({
  email: "ann@example.com",
  pending: 0,
  access,
  access_error: null,
  last_synced_at: null,
  last_failure: null,
  clock_warning: null,
  ended_email: null,
});

describe("whether a feed's filters are applied", () => {
  it.each([
    ["settings not answered", undefined, signedOut, undefined],
    ["sync not answered", on, undefined, undefined],
    ["signed out, AI on", on, signedOut, true],
    ["signed out, key refused", refused, signedOut, false],
    ["signed out, AI off", off, signedOut, false],
    ["signed in, cloud filters on, AI off here", off, signedIn({ aiFilters: "on" }), true],
    ["signed in, cloud filters off, AI on here", on, signedIn({ aiFilters: "off" }), false],
    ["signed in, cloud key refused", on, signedIn({ aiFilters: "key-refused" }), false],
    ["signed in, service not reached", on, signedIn(null), undefined],
  ] as const)("%s", (_name, settings, sync, expected) => {
    expect(aiFiltersActive(settings, sync)).toBe(expected);
  });
});
