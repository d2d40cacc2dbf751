import { describe, expect, it } from "vitest";
import { currentScope, parseRoute } from "./route";
import type { Scope } from "./scope";
import { slugChangeTarget } from "./slugChange";

const oldFeed: Scope = { kind: "feed", slug: "old" };
const newFeed: Scope = { kind: "feed", slug: "new" };

function target(path: string, state: unknown, from: Scope, to: Scope) {
  const route = parseRoute(path);
  return slugChangeTarget(route, currentScope(route, state), from, to);
}

describe("slugChangeTarget", () => {
  it("keeps the open article under the feed's new slug", () => {
    expect(target("/feeds/old/post", null, oldFeed, newFeed)).toEqual({
      path: "/feeds/new/post",
      state: { listPath: "/feeds/new" },
    });
  });

  it("keeps an article opened from another list, with that list to go back to", () => {
    expect(target("/feeds/old/post", { listPath: "/" }, oldFeed, newFeed)).toEqual({
      path: "/feeds/new/post",
      state: { listPath: "/" },
    });
    expect(target("/feeds/other/post", { listPath: "/folders/f" }, { kind: "folder", slug: "f" }, { kind: "folder", slug: "g" })).toEqual({
      path: "/feeds/other/post",
      state: { listPath: "/folders/g" },
    });
  });

  it("leads from the renamed scope's list or filters page to its new list", () => {
    expect(target("/feeds/old", null, oldFeed, newFeed)).toEqual({ path: "/feeds/new" });
    expect(target("/filters/old", null, oldFeed, newFeed)).toEqual({ path: "/feeds/new" });
    expect(target("/folders/f", null, { kind: "folder", slug: "f" }, { kind: "folder", slug: "g" })).toEqual({
      path: "/folders/g",
    });
  });

  it("changes nothing elsewhere", () => {
    expect(target("/", null, oldFeed, newFeed)).toBeNull();
    expect(target("/settings", null, oldFeed, newFeed)).toBeNull();
    expect(target("/feeds/other", null, oldFeed, newFeed)).toBeNull();
  });
});
