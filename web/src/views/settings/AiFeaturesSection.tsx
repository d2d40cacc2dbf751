import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Switch } from "@/components/ui/switch";
import { useSettings, useSettingsActions } from "@/hooks/useSettings";
import { useSyncStatus } from "@/hooks/useSync";
import { external } from "@/lib/links";
import { ApiKeyForm } from "./ApiKeyForm";
import { Indented, Section } from "./frame";

/** Where readers get a key for the AI service. */
export const AI_SERVICE_KEYS_URL = "https://orrinbay.com/keys";

function KeyNote() {
  return (
    <p className="text-[13px] text-muted-foreground">
      Encrypted, and it never leaves this machine.{" "}
      <a href={AI_SERVICE_KEYS_URL} {...external} className="text-foreground underline underline-offset-3">
        Get a key
      </a>
    </p>
  );
}

/** The AI switch and the key saved on this device. */
export function AiFeaturesSection() {
  const { data: settings } = useSettings();
  const { saveApiKey, removeApiKey, setAi } = useSettingsActions();
  const { data: sync } = useSyncStatus();
  const [turningOn, setTurningOn] = useState(false);
  const [replacing, setReplacing] = useState(false);
  const enabled = settings?.ai_enabled ?? false;
  const key = settings?.api_key ?? null;

  const onSwitch = (on: boolean) => {
    if (!on) {
      setTurningOn(false);
      if (enabled) setAi.mutate(false);
    } else if (key) {
      setAi.mutate(true);
    } else {
      setTurningOn(true);
    }
  };

  const turnOn = (value: string) =>
    saveApiKey.mutate(value, {
      onSuccess: () => {
        setReplacing(false);
        setAi.mutate(true, { onSuccess: () => setTurningOn(false) });
      },
    });

  const replace = (value: string) => saveApiKey.mutate(value, { onSuccess: () => setReplacing(false) });

  return (
    <Section>
      <div className="flex items-start justify-between gap-6">
        <div>
          <label htmlFor="ai-switch" className="text-[17px] font-semibold">
            AI features
          </label>
          <p className="mt-1 text-sm text-muted-foreground">
            {sync?.email
              ? "File the sites you add into your folders. With Sync, feeds are filtered in the cloud instead (below)."
              : "File the sites you add into your folders, and filter each feed down to what you want to read."}
          </p>
        </div>
        <Switch
          id="ai-switch"
          className="mt-1"
          checked={enabled || turningOn}
          disabled={setAi.isPending || !settings}
          onCheckedChange={onSwitch}
        />
      </div>

      {turningOn && !enabled && (
        <Indented>
          <p className="text-sm">Paste your Orrinbay API key to finish.</p>
          <ApiKeyForm submitLabel="Turn on" busy={saveApiKey.isPending || setAi.isPending} onSubmit={turnOn} />
          <KeyNote />
        </Indented>
      )}

      {enabled && key && (
        <Indented>
          {replacing ? (
            <>
              <p className="text-sm">Paste the new Orrinbay API key.</p>
              <ApiKeyForm
                submitLabel="Save"
                busy={saveApiKey.isPending}
                onSubmit={replace}
                onCancel={() => setReplacing(false)}
              />
              <KeyNote />
            </>
          ) : (
            <div className="flex flex-wrap items-center justify-between gap-2">
              <p className="text-sm text-muted-foreground">
                Orrinbay key <span className="font-mono text-foreground">••••{key.hint}</span>
              </p>
              <div className="flex gap-1">
                <Button variant="ghost" size="sm" onClick={() => setReplacing(true)}>
                  Replace
                </Button>
                <Button variant="ghost" size="sm" disabled={removeApiKey.isPending} onClick={() => removeApiKey.mutate()}>
                  Remove
                </Button>
              </div>
            </div>
          )}
          {key.refused && (
            <p className="text-sm text-foreground">
              Orrinbay no longer accepts this key, so AI is paused. Replace it to pick up again.
            </p>
          )}
        </Indented>
      )}
    </Section>
  );
}
