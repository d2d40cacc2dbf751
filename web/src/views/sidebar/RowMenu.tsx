import { EllipsisIcon } from "lucide-react";
import { useRef } from "react";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { useSidebar } from "@/components/ui/sidebar";
import { cn } from "@/lib/cn";

/** The options menu at a feed's or folder's row end. */
export function RowMenu({
  name,
  kind,
  onRename,
  onRefresh,
  onFilters,
  onRemove,
}: {
  name: string;
  kind: "feed" | "folder";
  onRename(): void;
  onRefresh(): void;
  /** Given for a feed while AI features are on. */
  onFilters?: (() => void) | undefined;
  onRemove(): void;
}) {
  const { isMobile } = useSidebar();
  // Renaming focuses its own field: the menu must not take the focus back when it closes.
  const keepFocus = useRef(false);
  return (
    <DropdownMenu>
      <DropdownMenuTrigger
        data-slot="menu-action"
        aria-label={`Options for ${name}`}
        className={cn(
          "absolute top-1 right-1 flex size-6 items-center justify-center rounded-md text-muted-foreground outline-hidden transition-opacity hover:bg-sidebar-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring/50 data-[state=open]:opacity-100",
          !isMobile && "opacity-0 group-hover/menu-item:opacity-100 group-focus-within/menu-item:opacity-100",
        )}
      >
        <EllipsisIcon className="size-4" />
      </DropdownMenuTrigger>
      <DropdownMenuContent
        side="right"
        align="start"
        onCloseAutoFocus={(e) => {
          if (keepFocus.current) e.preventDefault();
          keepFocus.current = false;
        }}
      >
        <DropdownMenuItem
          onSelect={() => {
            keepFocus.current = true;
            onRename();
          }}
        >
          Rename
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={onRefresh}>Refresh now</DropdownMenuItem>
        {onFilters && <DropdownMenuItem onSelect={onFilters}>Filters</DropdownMenuItem>}
        <DropdownMenuSeparator />
        <DropdownMenuItem variant="destructive" onSelect={onRemove}>
          {kind === "feed" ? "Unsubscribe…" : "Delete folder…"}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
