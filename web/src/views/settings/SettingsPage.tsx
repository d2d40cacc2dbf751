import { ViewHeader } from "@/components/ViewHeader";
import { useAppVersion } from "@/hooks/useAppVersion";
import { useDocumentTitle } from "@/hooks/useDocumentTitle";
import { useViewKeys } from "@/hooks/useViewKeys";
import type { ViewChrome } from "@/views/shell/chrome";
import { AiFeaturesSection } from "./AiFeaturesSection";
import { SyncPanel } from "./SyncPanel";

export function SettingsPage({ chrome }: { chrome: ViewChrome }) {
  const version = useAppVersion();
  useDocumentTitle("Settings", chrome.sidebar?.total_unread);
  useViewKeys(chrome.shortcuts, chrome.shortcutsEnabled);
  return (
    <>
      <ViewHeader chrome={chrome} title="Settings" />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-190 px-5 pt-11 pb-24 md:px-8">
          <h1 className="text-[32px] leading-tight font-semibold tracking-[-0.025em]">Settings</h1>
          <AiFeaturesSection />
          <SyncPanel />
          {version && <p className="mt-16 text-[13px] text-muted-foreground">larkspindle {version}</p>}
        </div>
      </div>
    </>
  );
}
