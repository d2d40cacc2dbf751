// The sync panel's sign-in steps and the texts it builds.
import { formatNumber, plural, relativeAge, upperFirst } from "@/lib/format";
import type { SyncStatus } from "@/lib/types";

export const CODE_LENGTH = 6;

/** `sentTo` is the address a code went to; none while the e-mail is being asked for. */
export interface SignIn {
  sentTo: string | null;
  email: string;
  code: string;
}

export const NO_SIGN_IN: SignIn = { sentTo: null, email: "", code: "" };

export type SignInStep =
  | { type: "typeEmail"; text: string }
  | { type: "typeCode"; text: string }
  | { type: "codeSent"; email: string }
  | { type: "leaveCode" };

/** Only digits go into the code, and no more than it has. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, CODE_LENGTH);
}

export function signInStep(state: SignIn, step: SignInStep): SignIn {
  switch (step.type) {
    case "typeEmail":
      return { ...state, email: step.text };
    case "typeCode":
      return { ...state, code: codeDigits(step.text) };
    case "codeSent":
      return { ...state, sentTo: step.email, code: "" };
    case "leaveCode":
      // Signed in, or back to the e-mail step; the typed address stays there to be corrected.
      return { ...state, sentTo: null, code: "" };
  }
}

export const canSignIn = (state: SignIn) => state.sentTo !== null && state.code.length === CODE_LENGTH;

export function pendingLine(pending: number): string {
  if (pending === 0) return "Everything here has synced.";
  return `${formatNumber(pending)} ${plural(pending, "change", "changes")} waiting to sync.`;
}

function changes(n: number): string {
  return `${formatNumber(n)} ${plural(n, "change", "changes")}`;
}

function ago(time: string | null, now: number): string {
  if (time === null) return "at an unknown time";
  const age = relativeAge(time, now);
  return age === "now" ? "just now" : `${age} ago`;
}

/**
 * What the signed-in panel says under the account: while passes fail, the failure, the last
 * success and what waits, never "Everything here has synced.".
 */
export function syncLines(status: SyncStatus, now: number): string[] {
  const failure = status.last_failure;
  if (!failure) return [pendingLine(status.pending)];
  const lines = [
    `Couldn’t sync ${ago(failure.at, now)}: ${failure.error}`,
    status.last_synced_at ? `Last synced ${ago(status.last_synced_at, now)}.` : "Nothing has synced yet.",
  ];
  if (status.pending > 0) lines.push(pendingLine(status.pending));
  return lines;
}

/**
 * Said before a code is sent to another account than the one whose ended session left changes
 * waiting; null when there is nothing to warn of.
 */
export function otherAccountWarning(status: SyncStatus, email: string): string | null {
  if (!status.ended_email || status.ended_email === email || status.pending === 0) return null;
  return `${changes(status.pending)} waiting to sync to ${status.ended_email} will stay only on this device. This library will be added to ${email}’s account.`;
}

/** What the signed-in panel says under the account lines when this device's clock is off. */
export function clockLine(status: SyncStatus): string | null {
  return status.clock_warning ? `${status.clock_warning}.` : null;
}

/** Said before signing out while changes wait. */
export function signOutWarning(pending: number): string {
  return `${changes(pending)} waiting to sync will stay only on this device.`;
}

/** Said on the sign-in step after the service ended the session, changes kept for it. */
export function endedSessionLine(status: SyncStatus): string | null {
  if (!status.last_failure) return null;
  const said = `${upperFirst(status.last_failure.error)}.`;
  if (status.pending === 0) return said;
  return `${said} Sign in again to the same account to send the ${changes(status.pending)} waiting here.`;
}
