import { ArrowLeftIcon, WifiOffIcon } from "lucide-react";
import type { ReactNode } from "react";
import { SidebarTrigger, useSidebar } from "@/components/ui/sidebar";
import { dragRegion } from "@/desktop/detect";
import { cn } from "@/lib/cn";
import type { ViewChrome } from "@/views/shell/chrome";
import { IconButton } from "./IconButton";
import { RefreshButton } from "./RefreshButton";
import { ScopeSwitcher } from "./ScopeSwitcher";

/** The row at the top of every main view. */
export function ViewHeader({
  chrome,
  title,
  crumb,
  onBack,
  actions,
}: {
  chrome: ViewChrome;
  /** A plain title in place of the scope switcher. */
  title?: string;
  crumb?: string | undefined;
  onBack?: () => void;
  actions?: ReactNode;
}) {
  const { open, isMobile } = useSidebar();
  return (
    <header
      {...dragRegion}
      className={cn(
        "grid h-13 shrink-0 grid-cols-[minmax(max-content,1fr)_minmax(0,auto)_minmax(max-content,1fr)] items-center gap-3 border-b px-3",
        // Without the middle column the right-hand buttons keep their room and the left side gives way.
        "max-md:grid-cols-[minmax(0,1fr)_auto]",
        (!open || isMobile) && "traffic-lights:pl-20",
      )}
    >
      <div className="flex min-w-0 items-center gap-1">
        <SidebarTrigger />
        {onBack && (
          <IconButton label="Back to articles" keyHint="Esc" onClick={onBack}>
            <ArrowLeftIcon />
          </IconButton>
        )}
        <div className="ml-1 min-w-0">
          {title !== undefined ? (
            <h1 className="truncate text-sm font-semibold">{title}</h1>
          ) : (
            <ScopeSwitcher scope={chrome.scope} label={chrome.label} sidebar={chrome.sidebar} onNavigate={chrome.onNavigate} />
          )}
        </div>
      </div>
      <div className="hidden min-w-0 text-center md:block">
        {crumb && <p dir="auto" className="truncate text-sm text-muted-foreground">{crumb}</p>}
      </div>
      <div className="flex min-w-0 items-center justify-end gap-1">
        {actions}
        {chrome.status.offline && (
          <span
            className="flex items-center gap-1.5 px-2 text-[13px] text-muted-foreground"
            title="larkspindle can't reach the internet and will retry."
          >
            <WifiOffIcon className="size-4" />
            Offline
          </span>
        )}
        <RefreshButton refreshing={chrome.status.refreshing} onRefresh={chrome.onRefresh} />
      </div>
    </header>
  );
}
