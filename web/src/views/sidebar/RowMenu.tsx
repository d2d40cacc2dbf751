import { EllipsisIcon } from "lucide-react";
import { memo, useRef } from "react";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { useSidebar } from "@/components/ui/sidebar";
import { cn } from "@/lib/cn";

/** What a row's options ask of the sidebar, by the row's slug; one stable object for every row. */
export interface RowMenuActions {
  startRename(slug: string): void;
  refresh(slug: string): void;
  filters?(slug: string): void;
  remove(slug: string, name: string): void;
}

/**
 * The options menu at a feed's or folder's row end. Drawn again only when its own props change,
 * not with the row's count: a refresh changes hundreds of counts, and the menu is most of a row.
 */
export const RowMenu = memo(function RowMenu({
  slug,
  name,
  kind,
  showFilters,
  actions,
}: {
  slug: string;
  name: string;
  kind: "feed" | "folder";
  /** For a feed while AI features are on. */
  showFilters: boolean;
  actions: RowMenuActions;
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
            actions.startRename(slug);
          }}
        >
          Rename
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => actions.refresh(slug)}>Refresh now</DropdownMenuItem>
        {showFilters && actions.filters && <DropdownMenuItem onSelect={() => actions.filters?.(slug)}>Filters</DropdownMenuItem>}
        <DropdownMenuSeparator />
        <DropdownMenuItem variant="destructive" onSelect={() => actions.remove(slug, name)}>
          {kind === "feed" ? "Unsubscribe…" : "Delete folder…"}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
});
