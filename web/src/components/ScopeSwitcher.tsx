import { ChevronDownIcon } from "lucide-react";
import { memo, useRef, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { cn } from "@/lib/cn";
import { sameScope, type Scope } from "@/lib/scope";
import type { SidebarView } from "@/lib/types";

interface Entry {
  scope: Scope;
  label: string;
  nested?: boolean;
}

function entriesOf(sidebar: SidebarView | undefined): Entry[] {
  const fixed: Entry[] = [
    { scope: { kind: "all" }, label: "All articles" },
    { scope: { kind: "unread" }, label: "Unread" },
    { scope: { kind: "starred" }, label: "Starred" },
  ];
  if (!sidebar) return fixed;
  const library: Entry[] = [];
  for (const folder of sidebar.folders) {
    library.push({ scope: { kind: "folder", slug: folder.slug }, label: folder.name });
    for (const feed of folder.feeds) library.push({ scope: { kind: "feed", slug: feed.slug }, label: feed.title, nested: true });
  }
  for (const feed of sidebar.uncategorized) library.push({ scope: { kind: "feed", slug: feed.slug }, label: feed.title });
  return library.length ? [...fixed, ...library] : fixed;
}

/**
 * The header's menu of every scope, the current one in bold. Its entries, one per feed, are made
 * only while it is open: the header is drawn again with every change of the sidebar's counts.
 */
export const ScopeSwitcher = memo(function ScopeSwitcher({
  scope,
  label,
  sidebar,
  onNavigate,
}: {
  scope: Scope;
  label: string;
  sidebar: SidebarView | undefined;
  onNavigate(scope: Scope): void;
}) {
  const [open, setOpen] = useState(false);
  // Kept while the menu fades out after closing.
  const shown = useRef<ReactNode>(null);
  if (open) {
    shown.current = entriesOf(sidebar).map((entry, i) => (
      <div key={`${entry.scope.kind}:${"slug" in entry.scope ? entry.scope.slug : ""}`}>
        {i === 3 && <DropdownMenuSeparator />}
        <DropdownMenuItem
          onSelect={() => onNavigate(entry.scope)}
          className={cn(
            entry.nested && "pl-5 text-muted-foreground",
            sameScope(entry.scope, scope) && "font-semibold text-foreground",
          )}
        >
          <span className="truncate">{entry.label}</span>
        </DropdownMenuItem>
      </div>
    ));
  }
  return (
    <DropdownMenu open={open} onOpenChange={setOpen}>
      <DropdownMenuTrigger asChild>
        <Button variant="secondary" size="sm" className="max-w-full min-w-0 shadow-none">
          <span className="truncate">{label}</span>
          <ChevronDownIcon className="text-muted-foreground" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="max-h-[60vh] min-w-60">
        {shown.current}
      </DropdownMenuContent>
    </DropdownMenu>
  );
});
