import {
  CircleDotIcon,
  FolderInputIcon,
  InboxIcon,
  KeyboardIcon,
  PlusIcon,
  SettingsIcon,
  StarIcon,
} from "lucide-react";
import { Fragment, memo, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from "react";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "@/components/ui/dropdown-menu";
import {
  SidebarContent,
  SidebarGroup,
  SidebarMenu,
  SidebarMenuBadge,
  SidebarMenuButton,
  SidebarMenuItem,
} from "@/components/ui/sidebar";
import { dragRegion } from "@/desktop/detect";
import { useLibraryActions } from "@/hooks/useLibraryActions";
import { useRefresh } from "@/hooks/useRefresh";
import { useStoredValue } from "@/hooks/useStoredValue";
import { dropMove, type Dragged, type DropTarget } from "@/lib/dnd";
import { focusIfPresent } from "@/lib/focus";
import { sameScope, type Scope } from "@/lib/scope";
import type { SettledSlugs } from "@/lib/settledSlugs";
import type { Sidebar, SidebarFeedView, SidebarView } from "@/lib/types";
import type { DialogKind } from "@/views/shell/dialogs";
import type { DragState } from "./dragState";
import { FeedRow, type FeedRowActions } from "./FeedRow";
import { FolderRow, type FolderRowActions } from "./FolderRow";
import { InlineNameField } from "./InlineNameField";
import { OutOfFolderZone } from "./OutOfFolderZone";
import { RemovalConfirmation, type Removal } from "./RemovalConfirmation";
import { createRowSlide } from "./rowSlide";

export interface LibrarySidebarProps {
  /** The current scope; null on the settings page. */
  scope: Scope | null;
  sidebar: SidebarView | undefined;
  aiEnabled: boolean;
  settled: SettledSlugs;
  onNavigate(scope: Scope): void;
  onOpenSettings(): void;
  onOpenFilters(feed: string): void;
  onOpenDialog(kind: DialogKind): void;
  onSlugChange(oldScope: Scope, newScope: Scope): void;
  /** The feed row that takes the focus (a subscription's placeholder). */
  focusedFeed: string | null;
}

/** The sidebar data without the placeholders, for drop positions. */
function withoutPending(sidebar: SidebarView): Sidebar {
  const real = (feeds: SidebarFeedView[]) => feeds.filter((f) => !f.pending);
  return {
    ...sidebar,
    folders: sidebar.folders.map((f) => ({ ...f, feeds: real(f.feeds) })),
    uncategorized: real(sidebar.uncategorized),
  };
}

function FixedEntry({
  icon,
  label,
  count,
  active,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  count?: number | undefined;
  active: boolean;
  onClick(): void;
}) {
  return (
    <SidebarMenuItem>
      <SidebarMenuButton isActive={active} onClick={onClick}>
        {icon}
        <span>{label}</span>
      </SidebarMenuButton>
      {count !== undefined && count > 0 && <SidebarMenuBadge>{count}</SidebarMenuBadge>}
    </SidebarMenuItem>
  );
}

/** The main button of the nearest row after `row` in the sidebar, else before it, else "All articles". */
function neighbourRowButton(row: HTMLElement | null): HTMLElement | null {
  const button = (li: Element) => li.querySelector<HTMLElement>(":scope > button");
  for (let li = row?.nextElementSibling ?? null; li; li = li.nextElementSibling) {
    if (li.matches("[data-row]")) return button(li);
  }
  for (let li = row?.previousElementSibling ?? null; li; li = li.previousElementSibling) {
    if (li.matches("[data-row]")) return button(li);
  }
  return document.querySelector<HTMLElement>("nav li button");
}

/** The main button of the sidebar row named `row` ("feed:{slug}" or "folder:{slug}"). */
function rowButton(row: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`nav [data-row="${CSS.escape(row)}"] > button`);
}

/** Drawn again only when its inputs change: a library of hundreds of feeds makes it the page's largest view. */
export const LibrarySidebar = memo(function LibrarySidebar(props: LibrarySidebarProps) {
  const { scope, sidebar, aiEnabled, settled, onNavigate } = props;
  const actions = useLibraryActions(props.onSlugChange);
  const refresh = useRefresh();
  const [collapsed, setCollapsed] = useStoredValue<string[]>("collapsedFolders", []);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [dragged, setDragged] = useState<Dragged | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const slide = useMemo(() => createRowSlide(settled), [settled]);
  // The new-folder field takes the focus: the add menu must not take it back when it closes.
  const keepFocus = useRef(false);

  const isActive = (s: Scope) => scope !== null && sameScope(s, scope);

  // Rows are drawn again only when their own feed or folder changes: their actions and the drag
  // state reach them through stable objects that read the latest render's values.
  const latest = useRef({ props, sidebar, dragged, over, actions, refresh });
  useLayoutEffect(() => {
    latest.current = { props, sidebar, dragged, over, actions, refresh };
  });

  const drag = useMemo<DragState>(
    () => ({
      get dragged() {
        return latest.current.dragged;
      },
      get over() {
        return latest.current.over;
      },
      start(thing: Dragged, label: string, event: DragEvent) {
        event.dataTransfer.effectAllowed = "move";
        event.dataTransfer.setData("text/plain", label);
        latest.current.dragged = thing;
        setDragged(thing);
      },
      end() {
        latest.current.dragged = null;
        latest.current.over = null;
        setDragged(null);
        setOver(null);
      },
      setOver(name: string | null) {
        latest.current.over = name;
        setOver(name);
      },
      drop(target: DropTarget) {
        const { sidebar: data, dragged: thing, actions: act } = latest.current;
        const move = data && thing ? dropMove(withoutPending(data), thing, target) : null;
        latest.current.dragged = null;
        latest.current.over = null;
        setDragged(null);
        setOver(null);
        if (!move) return;
        if (move.kind === "feed") act.moveFeed.mutate({ feed: move.feed, folder: move.folder, index: move.index });
        else act.moveFolder.mutate({ folder: move.folder, index: move.index });
      },
    }),
    [],
  );

  // Where the focus goes once the removal confirmation closes: back to the options button that
  // asked, or, once confirmed, to the row beside the one that goes.
  const removalFocus = useRef<{ opener: HTMLElement | null; confirmed: HTMLElement | null }>({ opener: null, confirmed: null });
  const askRemoval = (r: Removal) => {
    const opener = document.querySelector<HTMLElement>(`nav [data-row="${CSS.escape(`${r.kind}:${r.slug}`)}"] [data-slot=menu-action]`);
    removalFocus.current = { opener, confirmed: null };
    setRemoval(r);
  };

  // A rename field ended by a key leaves the focus nowhere: it goes to the renamed row once that is
  // drawn, and on to the row under the new slug when the rename changes it. A focus the reader
  // has put elsewhere by then stays there.
  const [focusRow, setFocusRow] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (focusRow === null) return;
    const button = rowButton(focusRow);
    if (!button) return;
    const active = document.activeElement;
    if (!active || active === document.body) button.focus();
    setFocusRow(null);
  });
  const followRename = (from: string, to: string) => {
    if (from === to) return;
    const active = document.activeElement;
    if (!active || active === document.body || rowButton(from) === active) setFocusRow(to);
  };

  const feedActions = useMemo<FeedRowActions>(
    () => ({
      open: (slug) => latest.current.props.onNavigate({ kind: "feed", slug }),
      startRename: (slug) => setRenaming(`feed:${slug}`),
      rename: (slug, value, byKey) => {
        setRenaming(null);
        if (byKey) setFocusRow(`feed:${slug}`);
        if (value === null) return;
        latest.current.actions.renameFeed.mutate(
          { feed: slug, title: value === "" ? null : value },
          { onSuccess: (renamed) => followRename(`feed:${slug}`, `feed:${renamed.slug}`) },
        );
      },
      refresh: (slug) => latest.current.refresh.mutate({ kind: "feed", slug }),
      filters: (slug) => latest.current.props.onOpenFilters(slug),
      remove: (slug, title) => askRemoval({ kind: "feed", slug, title }),
    }),
    [],
  );
  const folderActions = useMemo<FolderRowActions>(
    () => ({
      open: (slug) => latest.current.props.onNavigate({ kind: "folder", slug }),
      toggle: (slug) =>
        setCollapsed((current) => (current.includes(slug) ? current.filter((s) => s !== slug) : [...current, slug])),
      startRename: (slug) => setRenaming(`folder:${slug}`),
      rename: (slug, value, byKey) => {
        setRenaming(null);
        if (byKey) setFocusRow(`folder:${slug}`);
        if (!value) return;
        latest.current.actions.renameFolder.mutate(
          { folder: slug, name: value },
          { onSuccess: (renamed) => followRename(`folder:${slug}`, `folder:${renamed.slug}`) },
        );
      },
      refresh: (slug) => latest.current.refresh.mutate({ kind: "folder", slug }),
      remove: (slug, name) => askRemoval({ kind: "folder", slug, name }),
    }),
    // `setCollapsed` writes through the cache and is stable.
    [],
  );

  const createFolder = (value: string | null) => {
    setNewFolder(false);
    if (value) actions.createFolder.mutate(value);
  };

  const confirmRemoval = (r: Removal) => {
    const row = document.querySelector<HTMLElement>(`nav [data-row="${CSS.escape(`${r.kind}:${r.slug}`)}"]`);
    removalFocus.current.confirmed = neighbourRowButton(row);
    setRemoval(null);
    const removedScope: Scope = { kind: r.kind, slug: r.slug };
    if (isActive(removedScope)) onNavigate({ kind: "all" });
    if (r.kind === "feed") actions.unsubscribe.mutate(r.slug);
    else actions.deleteFolder.mutate(r.slug);
  };
  const returnRemovalFocus = () => {
    const { opener, confirmed } = removalFocus.current;
    if (!focusIfPresent(confirmed)) focusIfPresent(opener);
    removalFocus.current = { opener: null, confirmed: null };
  };

  const feedRow = (feed: SidebarFeedView, inFolder: boolean) => (
    <FeedRow
      key={feed.slug}
      feed={feed}
      inFolder={inFolder}
      active={isActive({ kind: "feed", slug: feed.slug })}
      renaming={renaming === `feed:${feed.slug}`}
      showFilters={aiEnabled}
      dropLine={over === `feed:${feed.slug}` && dragged?.kind === "feed"}
      focused={props.focusedFeed === feed.slug}
      drag={drag}
      slide={slide}
      actions={feedActions}
    />
  );

  const empty = sidebar !== undefined && sidebar.folders.length === 0 && sidebar.uncategorized.length === 0;

  return (
    <>
      <div {...dragRegion} className="h-12 shrink-0 traffic-lights:h-13" />
      <SidebarContent className="pt-4 pb-2">
        <SidebarGroup>
          <SidebarMenu>
            <FixedEntry
              icon={<InboxIcon />}
              label="All articles"
              active={isActive({ kind: "all" })}
              onClick={() => onNavigate({ kind: "all" })}
            />
            <FixedEntry
              icon={<CircleDotIcon />}
              label="Unread"
              count={sidebar?.total_unread}
              active={isActive({ kind: "unread" })}
              onClick={() => onNavigate({ kind: "unread" })}
            />
            <FixedEntry
              icon={<StarIcon />}
              label="Starred"
              count={sidebar?.total_starred}
              active={isActive({ kind: "starred" })}
              onClick={() => onNavigate({ kind: "starred" })}
            />
          </SidebarMenu>
        </SidebarGroup>

        <SidebarGroup>
          <div className="flex h-8 items-center justify-between pr-1 pl-2">
            <h2 className="text-[13px] font-medium text-foreground">Subscriptions</h2>
            <DropdownMenu>
              <DropdownMenuTrigger
                aria-label="Add a feed or folder"
                className="flex size-6 items-center justify-center rounded-md text-muted-foreground outline-hidden hover:bg-sidebar-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring/50"
              >
                <PlusIcon className="size-4" />
              </DropdownMenuTrigger>
              <DropdownMenuContent
                align="end"
                onCloseAutoFocus={(e) => {
                  if (keepFocus.current) e.preventDefault();
                  keepFocus.current = false;
                }}
              >
                <DropdownMenuItem onSelect={() => props.onOpenDialog("add")}>Add feed</DropdownMenuItem>
                <DropdownMenuItem
                  onSelect={() => {
                    keepFocus.current = true;
                    setNewFolder(true);
                  }}
                >
                  New folder
                </DropdownMenuItem>
              </DropdownMenuContent>
            </DropdownMenu>
          </div>
          <SidebarMenu>
            {newFolder && (
              <li>
                <InlineNameField label="Folder name" initial="" onEnd={createFolder} />
              </li>
            )}
            {sidebar?.folders.map((folder) => {
              const isCollapsed = collapsed.includes(folder.slug);
              return (
                <Fragment key={folder.slug}>
                  <FolderRow
                    folder={folder}
                    collapsed={isCollapsed}
                    active={isActive({ kind: "folder", slug: folder.slug })}
                    renaming={renaming === `folder:${folder.slug}`}
                    over={over === `folder:${folder.slug}` ? (dragged?.kind ?? null) : null}
                    drag={drag}
                    actions={folderActions}
                  />
                  {!isCollapsed && folder.feeds.map((feed) => feedRow(feed, true))}
                </Fragment>
              );
            })}
            {sidebar?.uncategorized.map((feed) => feedRow(feed, false))}
            {dragged?.kind === "feed" && <OutOfFolderZone drag={drag} />}
            {empty && !newFolder && (
              <SidebarMenuItem>
                <SidebarMenuButton onClick={() => props.onOpenDialog("add")} className="text-muted-foreground">
                  <PlusIcon />
                  <span>Add your first feed</span>
                </SidebarMenuButton>
              </SidebarMenuItem>
            )}
          </SidebarMenu>
        </SidebarGroup>
      </SidebarContent>

      <div className="shrink-0 px-2 pt-1 pb-3">
        <SidebarMenu>
          <FixedEntry
            icon={<FolderInputIcon />}
            label="Import & export"
            active={false}
            onClick={() => props.onOpenDialog("transfer")}
          />
          <FixedEntry
            icon={<KeyboardIcon />}
            label="Keyboard shortcuts"
            active={false}
            onClick={() => props.onOpenDialog("shortcuts")}
          />
          <FixedEntry icon={<SettingsIcon />} label="Settings" active={scope === null} onClick={props.onOpenSettings} />
        </SidebarMenu>
      </div>

      <RemovalConfirmation
        removal={removal}
        onConfirm={confirmRemoval}
        onCancel={() => setRemoval(null)}
        onReturnFocus={returnRemovalFocus}
      />
    </>
  );
});
