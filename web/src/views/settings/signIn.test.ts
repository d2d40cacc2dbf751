import { describe, expect, it } from "vitest";
import type { SyncStatus } from "@/lib/types";
import {
  canSignIn,
  clockLine,
  codeDigits,
  endedSessionLine,
  NO_SIGN_IN,
  otherAccountWarning,
  pendingLine,
  signInStep,
  signOutWarning,
  syncLines,
  type SignIn,
  type SignInStep,
} from "./signIn";

const run = (...steps: SignInStep[]): SignIn => steps.reduce(signInStep, NO_SIGN_IN);

describe("the code field", () => {
  it.each([
    ["12 34-56", "123456"],
    ["a1b2c3", "123"],
    ["1234567", "123456"],
    ["  ", ""],
    ["٣٤٥", ""],
  ])("%j keeps %j", (typed, kept) => {
    expect(codeDigits(typed)).toBe(kept);
  });

  it("enables signing in at the sixth digit and drops a seventh", () => {
    const sent = run({ type: "codeSent", email: "ann@example.com" });
    expect(canSignIn(signInStep(sent, { type: "typeCode", text: "12345" }))).toBe(false);
    const six = signInStep(sent, { type: "typeCode", text: "123-456" });
    expect(canSignIn(six)).toBe(true);
    expect(signInStep(six, { type: "typeCode", text: `${six.code}7` }).code).toBe("123456");
  });
});

describe("the sign-in steps", () => {
  it("goes back to the e-mail step keeping the typed address and dropping the code", () => {
    const state = run(
      { type: "typeEmail", text: " ann@example.com " },
      { type: "codeSent", email: "ann@example.com" },
      { type: "typeCode", text: "123" },
      { type: "leaveCode" },
    );
    expect(state).toEqual({ sentTo: null, email: " ann@example.com ", code: "" });
    expect(canSignIn(signInStep(state, { type: "typeCode", text: "123456" }))).toBe(false);
  });

  it("starts a second code afresh for the address it went to", () => {
    const state = run(
      { type: "codeSent", email: "ann@example.com" },
      { type: "typeCode", text: "999" },
      { type: "codeSent", email: "bob@example.com" },
    );
    expect(state).toMatchObject({ sentTo: "bob@example.com", code: "" });
  });
});

describe("the pending line", () => {
  it.each([
    [0, "Everything here has synced."],
    [1, "1 change waiting to sync."],
    [2, "2 changes waiting to sync."],
    [1000, "1,000 changes waiting to sync."],
  ])("%i", (pending, line) => {
    expect(pendingLine(pending)).toBe(line);
  });
});

describe("a failing sync", () => {
  const now = Date.parse("2026-05-01T12:00:00Z");
  const base: SyncStatus = {
    email: "ann@example.com",
    pending: 0,
    access: null,
    access_error: null,
    last_synced_at: null,
    last_failure: null,
    clock_warning: null,
    ended_email: null,
  };
  const failing = { error: "the sync service answered 500: down", at: "2026-05-01T11:55:00Z" };

  it.each<[string, Partial<SyncStatus>, string[]]>([
    ["healthy", { last_synced_at: "2026-05-01T11:00:00Z" }, ["Everything here has synced."]],
    ["failing, never synced", { last_failure: failing }, [
      "Couldn’t sync 5m ago: the sync service answered 500: down",
      "Nothing has synced yet.",
    ]],
    ["failing after a success, changes waiting", {
      last_failure: { ...failing, at: "2026-05-01T11:59:30Z" },
      last_synced_at: "2026-05-01T09:00:00Z",
      pending: 2,
    }, [
      "Couldn’t sync just now: the sync service answered 500: down",
      "Last synced 3h ago.",
      "2 changes waiting to sync.",
    ]],
  ])("%s", (_, status, lines) => {
    expect(syncLines({ ...base, ...status }, now)).toEqual(lines);
  });

  it("says what signing out leaves, and what an ended session keeps", () => {
    expect(signOutWarning(1)).toBe("1 change waiting to sync will stay only on this device.");
    const ended = { ...base, email: null, last_failure: { error: "signed out: the session is no longer valid", at: null } };
    expect(endedSessionLine(ended)).toBe("Signed out: the session is no longer valid.");
    expect(endedSessionLine({ ...ended, pending: 3 })).toBe(
      "Signed out: the session is no longer valid. Sign in again to the same account to send the 3 changes waiting here.",
    );
    expect(endedSessionLine(base)).toBeNull();
  });

  it("warns before another account takes this library, and says when the clock is behind", () => {
    const ended = { ...base, email: null, pending: 2, ended_email: "ann@example.com" };
    expect(otherAccountWarning(ended, "bob@example.com")).toBe(
      "2 changes waiting to sync to ann@example.com will stay only on this device. This library will be added to bob@example.com’s account.",
    );
    expect(otherAccountWarning(ended, "ann@example.com")).toBeNull();
    expect(otherAccountWarning({ ...ended, pending: 0 }, "bob@example.com")).toBeNull();
    expect(otherAccountWarning(base, "bob@example.com")).toBeNull();
    expect(clockLine({ ...base, clock_warning: "This device's clock is 10 minutes behind" })).toBe(
      "This device's clock is 10 minutes behind.",
    );
    expect(clockLine(base)).toBeNull();
  });
});
