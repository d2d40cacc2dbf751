import type { KeyBindings } from "@/lib/keys";
import type { Lookup } from "@/lib/pending";
import type { Scope } from "@/lib/scope";
import type { SidebarView } from "@/lib/types";

/** What the shell hands to each main view. */
export interface ViewChrome {
  scope: Scope;
  label: string;
  sidebar: SidebarView | undefined;
  lookup: Lookup;
  status: { refreshing: boolean; offline: boolean };
  onNavigate(scope: Scope): void;
  onRefresh(): void;
  /** The keys every view has: r, [ and ?. */
  shortcuts: KeyBindings;
  /** False while a dialog of the shell is open. */
  shortcutsEnabled: boolean;
}
