import { ChevronRightIcon } from "lucide-react";
import { memo } from "react";
import { SidebarMenuBadge, SidebarMenuButton, SidebarMenuItem } from "@/components/ui/sidebar";
import { cn } from "@/lib/cn";
import type { Dragged } from "@/lib/dnd";
import type { SidebarFeedView, SidebarFolder } from "@/lib/types";
import { dropHandlers, type DragState } from "./dragState";
import { DropLine } from "./DropLine";
import { InlineNameField } from "./InlineNameField";
import { RowMenu, type RowMenuActions } from "./RowMenu";

/** What a folder row asks of the sidebar, by the folder's slug; one stable object for every row. */
export interface FolderRowActions extends RowMenuActions {
  open(slug: string): void;
  toggle(slug: string): void;
  rename(slug: string, value: string | null, byKey: boolean): void;
}

interface FolderRowProps {
  folder: SidebarFolder<SidebarFeedView>;
  collapsed: boolean;
  active: boolean;
  renaming: boolean;
  /** The kind of thing dragged over this row, if any. */
  over: Dragged["kind"] | null;
  drag: DragState;
  actions: FolderRowActions;
}

export const FolderRow = memo(function FolderRow(props: FolderRowProps) {
  const { folder, collapsed, active, renaming, drag, actions } = props;
  if (renaming) {
    return (
      <li>
        <InlineNameField label="Folder name" initial={folder.name} onEnd={(value, byKey) => actions.rename(folder.slug, value, byKey)} />
      </li>
    );
  }
  const feedOver = props.over === "feed";
  const folderOver = props.over === "folder";
  return (
    <SidebarMenuItem
      data-row={`folder:${folder.slug}`}
      draggable
      onDragStart={(e) => drag.start({ kind: "folder", slug: folder.slug }, folder.name, e)}
      onDragEnd={drag.end}
      {...dropHandlers(drag, { kind: "folder", slug: folder.slug })}
    >
      {folderOver && <DropLine />}
      <SidebarMenuButton
        isActive={active}
        onClick={() => actions.open(folder.slug)}
        className={cn("pl-8 font-medium data-[active]:font-medium", feedOver && "bg-signal/12")}
      >
        <span>{folder.name}</span>
      </SidebarMenuButton>
      <button
        type="button"
        aria-label={`${collapsed ? "Expand" : "Collapse"} ${folder.name}`}
        aria-expanded={!collapsed}
        onClick={() => actions.toggle(folder.slug)}
        className="absolute top-1.5 left-1.5 flex size-5 items-center justify-center rounded-sm text-muted-foreground outline-hidden hover:bg-sidebar-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring/50"
      >
        <ChevronRightIcon
          className={cn("size-3.5 transition-transform duration-200 motion-reduce:transition-none", !collapsed && "rotate-90")}
        />
      </button>
      {folder.unread > 0 && <SidebarMenuBadge yields>{folder.unread}</SidebarMenuBadge>}
      <RowMenu slug={folder.slug} name={folder.name} kind="folder" showFilters={false} actions={actions} />
    </SidebarMenuItem>
  );
});
