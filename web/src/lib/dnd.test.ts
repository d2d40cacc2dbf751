import { describe, expect, it } from "vitest";
import { accepts, dropMove } from "./dnd";
import { feed, sidebarOf } from "@/test/fixtures";

// tech: a b c; empty: (none); outside folders: x y
const library = sidebarOf({ tech: [feed("a"), feed("b"), feed("c")], empty: [] }, [feed("x"), feed("y")]);

describe("dropMove", () => {
  it.each([
    ["a feed on the row just below it sends its own index", "a", { kind: "feed", slug: "b" }, { folder: "tech", index: 0 }],
    ["a feed moved down lands before the row", "a", { kind: "feed", slug: "c" }, { folder: "tech", index: 1 }],
    ["a feed moved up lands before the row", "c", { kind: "feed", slug: "a" }, { folder: "tech", index: 0 }],
    ["a feed from outside lands before the row", "x", { kind: "feed", slug: "b" }, { folder: "tech", index: 1 }],
    ["a feed on its own folder goes to its end", "a", { kind: "folder", slug: "tech" }, { folder: "tech", index: 2 }],
    ["a feed on another folder goes to its end", "x", { kind: "folder", slug: "tech" }, { folder: "tech", index: 3 }],
    ["a feed on an empty folder goes first", "a", { kind: "folder", slug: "empty" }, { folder: "empty", index: 0 }],
    ["a feed out of its folder goes last outside", "b", { kind: "uncategorized" }, { folder: null, index: 2 }],
    ["a feed already outside stays among them", "x", { kind: "uncategorized" }, { folder: null, index: 1 }],
  ] as const)("%s", (_name, dragged, target, expected) => {
    expect(dropMove(library, { kind: "feed", slug: dragged }, target)).toEqual({ kind: "feed", feed: dragged, ...expected });
  });

  it("moves a folder before the folder it is dropped on", () => {
    expect(dropMove(library, { kind: "folder", slug: "empty" }, { kind: "folder", slug: "tech" })).toEqual({
      kind: "folder",
      folder: "empty",
      index: 0,
    });
    expect(dropMove(library, { kind: "folder", slug: "tech" }, { kind: "folder", slug: "empty" })).toEqual({
      kind: "folder",
      folder: "tech",
      index: 0,
    });
  });

  it("refuses a folder on a feed row, and anything on itself", () => {
    expect(accepts({ kind: "folder", slug: "tech" }, { kind: "feed", slug: "a" })).toBe(false);
    expect(dropMove(library, { kind: "folder", slug: "tech" }, { kind: "feed", slug: "a" })).toBeNull();
    expect(dropMove(library, { kind: "feed", slug: "a" }, { kind: "feed", slug: "a" })).toBeNull();
    expect(dropMove(library, { kind: "folder", slug: "tech" }, { kind: "folder", slug: "tech" })).toBeNull();
  });
});
