import { useReducer, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useSyncActions, useSyncStatus } from "@/hooks/useSync";
import type { SyncStatus } from "@/lib/types";
import { CloudFiltersPanel } from "./CloudFiltersPanel";
import { Indented, Section } from "./frame";
import { canSignIn, NO_SIGN_IN, pendingLine, signInStep } from "./signIn";

/** Signing in to Sync with an e-mailed code, and the signed-in account. */
export function SyncPanel() {
  const { data: status } = useSyncStatus();
  return (
    <Section>
      <h2 className="text-[17px] font-semibold">Sync</h2>
      <p className="mt-1 text-sm text-muted-foreground">
        Your library on your other devices: subscriptions, folders, filters, and what you’ve read and starred. Optional,
        with larkspindle Sync.
      </p>
      {status && (status.email ? <SignedIn status={status} email={status.email} /> : <SignInSteps />)}
    </Section>
  );
}

function SignedIn({ status, email }: { status: SyncStatus; email: string }) {
  const { signOut } = useSyncActions();
  return (
    <>
      <Indented>
        <div className="flex flex-wrap items-center justify-between gap-2">
          <p className="text-sm text-muted-foreground">
            Signed in as <span className="text-foreground">{email}</span>
          </p>
          <Button variant="ghost" size="sm" disabled={signOut.isPending} onClick={() => signOut.mutate()}>
            Sign out
          </Button>
        </div>
        <p className="text-[13px] text-muted-foreground">{pendingLine(status.pending)}</p>
      </Indented>
      {status.access && <CloudFiltersPanel aiFilters={status.access.aiFilters} />}
    </>
  );
}

function SignInSteps() {
  const { startLogin, finishLogin } = useSyncActions();
  const [state, dispatch] = useReducer(signInStep, NO_SIGN_IN);
  const email = state.email.trim();

  const sendCode = (e: FormEvent) => {
    e.preventDefault();
    if (!email || startLogin.isPending) return;
    startLogin.mutate(email, { onSuccess: () => dispatch({ type: "codeSent", email }) });
  };

  if (state.sentTo === null) {
    return (
      <form onSubmit={sendCode} className="mt-5 flex flex-wrap items-center gap-2">
        <Input
          type="email"
          autoComplete="email"
          aria-label="Email"
          placeholder="you@example.com"
          value={state.email}
          onChange={(e) => dispatch({ type: "typeEmail", text: e.target.value })}
          className="min-w-48 flex-1"
        />
        <Button type="submit" disabled={!email || startLogin.isPending}>
          Send code
        </Button>
      </form>
    );
  }

  const sentTo = state.sentTo;
  const ready = canSignIn(state) && !finishLogin.isPending;
  const signIn = (e: FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    finishLogin.mutate({ email: sentTo, code: state.code }, { onSuccess: () => dispatch({ type: "leaveCode" }) });
  };
  return (
    <Indented>
      <p className="text-sm">Enter the six-digit code sent to {sentTo}.</p>
      <form onSubmit={signIn} className="flex flex-wrap items-center gap-2">
        <Input
          inputMode="numeric"
          autoComplete="one-time-code"
          autoFocus
          aria-label="Code"
          placeholder="123456"
          value={state.code}
          onChange={(e) => dispatch({ type: "typeCode", text: e.target.value })}
          className="max-w-40 font-mono tracking-widest"
        />
        <Button type="submit" disabled={!ready}>
          Sign in
        </Button>
        <Button variant="ghost" onClick={() => dispatch({ type: "leaveCode" })}>
          Use another email
        </Button>
      </form>
    </Indented>
  );
}
