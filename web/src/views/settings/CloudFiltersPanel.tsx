import { useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { useSettings } from "@/hooks/useSettings";
import { useSyncActions } from "@/hooks/useSync";
import type { AiFilters } from "@/lib/types";
import { ApiKeyForm } from "./ApiKeyForm";

/** The key with which the sync service filters every device's feeds. */
export function CloudFiltersPanel({ aiFilters }: { aiFilters: AiFilters }) {
  const { data: settings } = useSettings();
  const { setCloudKey, sendSavedKeyToCloud, removeCloudKey } = useSyncActions();
  const [replacing, setReplacing] = useState(false);
  const sending = setCloudKey.isPending || sendSavedKeyToCloud.isPending;
  const savedKey = settings?.api_key && !settings.api_key.refused ? settings.api_key : null;
  const done = { onSuccess: () => setReplacing(false) };

  return (
    <Frame>
      {aiFilters === "on" && !replacing ? (
        <div className="mt-3 flex flex-wrap items-center justify-between gap-2">
          <p className="text-sm">On, with your Orrinbay key.</p>
          <div className="flex gap-1">
            <Button variant="ghost" size="sm" onClick={() => setReplacing(true)}>
              Replace
            </Button>
            <Button variant="ghost" size="sm" disabled={removeCloudKey.isPending} onClick={() => removeCloudKey.mutate()}>
              Remove
            </Button>
          </div>
        </div>
      ) : (
        <div className="mt-3 flex flex-col items-start gap-3">
          {aiFilters === "key-refused" && (
            <p className="text-sm text-foreground">
              Orrinbay no longer accepts your key, so filtering is paused. Enter another to pick up again.
            </p>
          )}
          <div className="self-stretch">
            <ApiKeyForm
              submitLabel="Filter in the cloud"
              busy={sending}
              onSubmit={(key) => setCloudKey.mutate(key, done)}
              onCancel={replacing ? () => setReplacing(false) : undefined}
            />
          </div>
          {savedKey && (
            <Button variant="ghost" size="sm" disabled={sending} onClick={() => sendSavedKeyToCloud.mutate(undefined, done)}>
              Use this Mac’s key (••••{savedKey.hint})
            </Button>
          )}
        </div>
      )}
    </Frame>
  );
}

/** In place of the panel when the service could not be asked for the account: why. */
export function CloudFiltersUnavailable({ error }: { error: string }) {
  return (
    <Frame>
      <p className="mt-3 text-sm text-foreground">Couldn’t reach larkspindle Sync: {error}</p>
    </Frame>
  );
}

function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="mt-6">
      <h3 className="text-[15px] font-semibold">AI filters</h3>
      <p className="mt-1 text-[13px] text-muted-foreground">
        Every device’s feeds are filtered in the cloud with your Orrinbay key, kept encrypted there. Only an article’s
        site, title and summary are sent to Orrinbay.
      </p>
      {children}
    </div>
  );
}
