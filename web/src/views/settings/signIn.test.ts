import { describe, expect, it } from "vitest";
import { canSignIn, codeDigits, NO_SIGN_IN, pendingLine, signInStep, type SignIn, type SignInStep } from "./signIn";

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
