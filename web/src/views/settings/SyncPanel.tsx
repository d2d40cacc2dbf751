import { useReducer, useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useSyncActions, useSyncStatus } from "@/hooks/useSync";
import type { SyncStatus } from "@/lib/types";
import { CloudFiltersPanel, CloudFiltersUnavailable } from "./CloudFiltersPanel";
import { Indented, Section } from "./frame";
import {
  canSignIn,
  clockLine,
  endedSessionLine,
  NO_SIGN_IN,
  otherAccountWarning,
  signInStep,
  signOutWarning,
  syncLines,
} from "./signIn";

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
      {status && (status.email ? <SignedIn status={status} email={status.email} /> : <SignInSteps status={status} />)}
    </Section>
  );
}

/** What a step leaves behind, said before it is taken, with the choice to go on or not. */
function AskFirst(props: { warning: string; go: string; busy: boolean; onGo: () => void; onCancel: () => void }) {
  return (
    <div role="alert" className="flex flex-wrap items-center justify-between gap-2">
      <p className="text-sm text-foreground">{props.warning}</p>
      <div className="flex gap-1">
        <Button variant="ghost" size="sm" disabled={props.busy} onClick={props.onGo}>
          {props.go}
        </Button>
        <Button variant="ghost" size="sm" autoFocus onClick={props.onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

function SignedIn({ status, email }: { status: SyncStatus; email: string }) {
  const { signOut } = useSyncActions();
  // With changes waiting, signing out first says what it leaves behind.
  const [confirming, setConfirming] = useState(false);
  const askFirst = status.pending > 0;
  const clock = clockLine(status);
  return (
    <>
      <Indented>
        <div className="flex flex-wrap items-center justify-between gap-2">
          <p className="text-sm text-muted-foreground">
            Signed in as <span className="text-foreground">{email}</span>
          </p>
          {!confirming && (
            <Button
              variant="ghost"
              size="sm"
              disabled={signOut.isPending}
              onClick={() => (askFirst ? setConfirming(true) : signOut.mutate())}
            >
              Sign out
            </Button>
          )}
        </div>
        {confirming && (
          <AskFirst
            warning={signOutWarning(status.pending)}
            go="Sign out anyway"
            busy={signOut.isPending}
            onGo={() => signOut.mutate(undefined, { onSettled: () => setConfirming(false) })}
            onCancel={() => setConfirming(false)}
          />
        )}
        <div className={status.last_failure ? "text-[13px] text-foreground" : "text-[13px] text-muted-foreground"}>
          {syncLines(status, Date.now()).map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
        {clock && <p className="text-[13px] text-foreground">{clock}</p>}
      </Indented>
      {status.access ? (
        <CloudFiltersPanel aiFilters={status.access.aiFilters} />
      ) : (
        status.access_error && <CloudFiltersUnavailable error={status.access_error} />
      )}
    </>
  );
}

function SignInSteps({ status }: { status: SyncStatus }) {
  const { startLogin, finishLogin } = useSyncActions();
  const [state, dispatch] = useReducer(signInStep, NO_SIGN_IN);
  const email = state.email.trim();
  const ended = endedSessionLine(status);
  // Another account than the one whose changes wait: said first, as signing out says it.
  const warning = otherAccountWarning(status, email);
  const [confirming, setConfirming] = useState(false);

  const send = () => {
    if (!email || startLogin.isPending) return;
    startLogin.mutate(email, {
      onSuccess: () => dispatch({ type: "codeSent", email }),
      onSettled: () => setConfirming(false),
    });
  };
  const sendCode = (e: FormEvent) => {
    e.preventDefault();
    if (warning) setConfirming(true);
    else send();
  };

  if (state.sentTo === null) {
    return (
      <>
        {ended && <p className="mt-5 text-[13px] text-foreground">{ended}</p>}
        <form onSubmit={sendCode} className="mt-5 flex flex-wrap items-center gap-2">
          <Input
            type="email"
            autoComplete="email"
            aria-label="Email"
            placeholder="you@example.com"
            value={state.email}
            onChange={(e) => {
              setConfirming(false);
              dispatch({ type: "typeEmail", text: e.target.value });
            }}
            className="min-w-48 flex-1"
          />
          {!(confirming && warning) && (
            <Button type="submit" disabled={!email || startLogin.isPending}>
              Send code
            </Button>
          )}
        </form>
        {confirming && warning && (
          <div className="mt-2">
            <AskFirst
              warning={warning}
              go="Send code anyway"
              busy={startLogin.isPending}
              onGo={send}
              onCancel={() => setConfirming(false)}
            />
          </div>
        )}
      </>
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
