// Where a drop in the sidebar moves a feed or a folder; the server places it at that index.
import type { Sidebar } from "./types";

export type Dragged = { kind: "feed"; slug: string } | { kind: "folder"; slug: string };
export type DropTarget = { kind: "feed"; slug: string } | { kind: "folder"; slug: string } | { kind: "uncategorized" };

export type Move =
  | { kind: "feed"; feed: string; folder: string | null; index: number }
  | { kind: "folder"; folder: string; index: number };

export function targetName(target: DropTarget): string {
  return target.kind === "uncategorized" ? "uncategorized" : `${target.kind}:${target.slug}`;
}

/** Whether a target lets the dragged thing drop on it. */
export function accepts(dragged: Dragged, target: DropTarget): boolean {
  switch (target.kind) {
    case "feed":
      return dragged.kind === "feed" && dragged.slug !== target.slug;
    case "folder":
      return !(dragged.kind === "folder" && dragged.slug === target.slug);
    case "uncategorized":
      return true;
  }
}

function groupOf(sidebar: Sidebar, feed: string): { folder: string | null; feeds: string[] } | null {
  for (const folder of sidebar.folders) {
    if (folder.feeds.some((f) => f.slug === feed)) {
      return { folder: folder.slug, feeds: folder.feeds.map((f) => f.slug) };
    }
  }
  if (sidebar.uncategorized.some((f) => f.slug === feed)) {
    return { folder: null, feeds: sidebar.uncategorized.map((f) => f.slug) };
  }
  return null;
}

/** The move a drop asks for, or null when the target does not accept it. */
export function dropMove(sidebar: Sidebar, dragged: Dragged, target: DropTarget): Move | null {
  if (!accepts(dragged, target)) return null;
  if (dragged.kind === "folder") {
    if (target.kind !== "folder") return null;
    const others = sidebar.folders.map((f) => f.slug).filter((s) => s !== dragged.slug);
    const index = others.indexOf(target.slug);
    return index < 0 ? null : { kind: "folder", folder: dragged.slug, index };
  }
  switch (target.kind) {
    case "feed": {
      const group = groupOf(sidebar, target.slug);
      if (!group) return null;
      const index = group.feeds.filter((s) => s !== dragged.slug).indexOf(target.slug);
      return { kind: "feed", feed: dragged.slug, folder: group.folder, index };
    }
    case "folder": {
      const folder = sidebar.folders.find((f) => f.slug === target.slug);
      if (!folder) return null;
      const index = folder.feeds.filter((f) => f.slug !== dragged.slug).length;
      return { kind: "feed", feed: dragged.slug, folder: folder.slug, index };
    }
    case "uncategorized": {
      const index = sidebar.uncategorized.filter((f) => f.slug !== dragged.slug).length;
      return { kind: "feed", feed: dragged.slug, folder: null, index };
    }
  }
}
