import { ChevronRightIcon } from "lucide-react";
import { SidebarMenuBadge, SidebarMenuButton, SidebarMenuItem } from "@/components/ui/sidebar";
import { cn } from "@/lib/cn";
import type { SidebarFeedView, SidebarFolder } from "@/lib/types";
import { dropHandlers, type DragState } from "./dragState";
import { DropLine } from "./DropLine";
import { InlineNameField } from "./InlineNameField";
import { RowMenu } from "./RowMenu";

interface FolderRowProps {
  folder: SidebarFolder<SidebarFeedView>;
  collapsed: boolean;
  active: boolean;
  renaming: boolean;
  drag: DragState;
  onOpen(): void;
  onToggle(): void;
  onStartRename(): void;
  onRename(value: string | null): void;
  onRefresh(): void;
  onRemove(): void;
}

export function FolderRow(props: FolderRowProps) {
  const { folder, collapsed, active, renaming, drag } = props;
  if (renaming) {
    return (
      <li>
        <InlineNameField label="Folder name" initial={folder.name} onEnd={props.onRename} />
      </li>
    );
  }
  const over = drag.over === `folder:${folder.slug}`;
  const feedOver = over && drag.dragged?.kind === "feed";
  const folderOver = over && drag.dragged?.kind === "folder";
  return (
    <SidebarMenuItem
      draggable
      onDragStart={(e) => drag.start({ kind: "folder", slug: folder.slug }, folder.name, e)}
      onDragEnd={drag.end}
      {...dropHandlers(drag, { kind: "folder", slug: folder.slug })}
    >
      {folderOver && <DropLine />}
      <SidebarMenuButton
        isActive={active}
        onClick={props.onOpen}
        className={cn("pl-8 font-medium data-[active]:font-medium", feedOver && "bg-signal/12")}
      >
        <span>{folder.name}</span>
      </SidebarMenuButton>
      <button
        type="button"
        aria-label={`${collapsed ? "Expand" : "Collapse"} ${folder.name}`}
        aria-expanded={!collapsed}
        onClick={props.onToggle}
        className="absolute top-1.5 left-1.5 flex size-5 items-center justify-center rounded-sm text-muted-foreground outline-hidden hover:bg-sidebar-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring/50"
      >
        <ChevronRightIcon
          className={cn("size-3.5 transition-transform duration-200 motion-reduce:transition-none", !collapsed && "rotate-90")}
        />
      </button>
      {folder.unread > 0 && <SidebarMenuBadge yields>{folder.unread}</SidebarMenuBadge>}
      <RowMenu
        name={folder.name}
        kind="folder"
        onRename={props.onStartRename}
        onRefresh={props.onRefresh}
        onRemove={props.onRemove}
      />
    </SidebarMenuItem>
  );
}
