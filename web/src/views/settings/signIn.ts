// The sync panel's sign-in steps and the texts it builds.
import { formatNumber, plural } from "@/lib/format";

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
