import { describe, expect, it } from "vitest";
import { currentScope, locationPath, parseRoute } from "./route";
import { articlePath, filtersPath, scopePath, unreadOnlyFor } from "./scope";

describe("parseRoute", () => {
  it.each([
    ["/", { kind: "list", scope: { kind: "all" } }],
    ["/unread", { kind: "list", scope: { kind: "unread" } }],
    ["/starred", { kind: "list", scope: { kind: "starred" } }],
    ["/settings", { kind: "settings" }],
    ["/settings/", { kind: "settings" }],
    ["/filters/news", { kind: "filters", feed: "news" }],
    ["/folders/tech", { kind: "list", scope: { kind: "folder", slug: "tech" } }],
    ["/feeds/lwn", { kind: "list", scope: { kind: "feed", slug: "lwn" } }],
    ["/feeds//x", { kind: "list", scope: { kind: "feed", slug: "x" } }],
    [
      "/feeds/lwn/post-1",
      { kind: "list", scope: { kind: "feed", slug: "lwn" }, article: { feed: "lwn", slug: "post-1" } },
    ],
    ["/feeds/a%2Fb", { kind: "list", scope: { kind: "feed", slug: "a/b" } }],
  ])("%s", (path, route) => {
    expect(parseRoute(path)).toEqual(route);
  });

  it.each(["/folders", "/feeds", "/feeds/a/b/c/d", "/settings/x", "/filters", "/unread/x", "/nowhere", "/feeds/%E0%A4%A"])(
    "%s falls back to all articles",
    (path) => {
      expect(parseRoute(path)).toEqual({ kind: "list", scope: { kind: "all" } });
    },
  );

  it("round-trips the paths the page builds, whatever the slug holds", () => {
    for (const slug of ["plain", "a/b", "50% off", "~adding-x1"]) {
      expect(parseRoute(scopePath({ kind: "feed", slug }))).toEqual({ kind: "list", scope: { kind: "feed", slug } });
      expect(parseRoute(filtersPath(slug))).toEqual({ kind: "filters", feed: slug });
      expect(parseRoute(articlePath({ feed: slug, slug: "p/1" }))).toMatchObject({ article: { feed: slug, slug: "p/1" } });
    }
  });
});

describe("locationPath", () => {
  it("keeps a path that cannot be decoded as it is", () => {
    expect(locationPath("/feeds/%E0%A4%A")).toBe("/feeds/%E0%A4%A");
    expect(locationPath("/feeds/caf%C3%A9")).toBe("/feeds/café");
  });
});

describe("currentScope", () => {
  const reader = parseRoute("/feeds/lwn/post-1");

  it("is the list the article was opened from by keyboard", () => {
    expect(currentScope(reader, { listPath: "/" })).toEqual({ kind: "all" });
    expect(currentScope(reader, { listPath: "/folders/tech" })).toEqual({ kind: "folder", slug: "tech" });
  });

  it.each([null, {}, { listPath: 3 }])("is the article's feed without a list path (%o)", (state) => {
    expect(currentScope(reader, state)).toEqual({ kind: "feed", slug: "lwn" });
  });

  it("is the feed on its filters page and all articles on settings", () => {
    expect(currentScope(parseRoute("/filters/lwn"), null)).toEqual({ kind: "feed", slug: "lwn" });
    expect(currentScope(parseRoute("/settings"), null)).toEqual({ kind: "all" });
  });
});

describe("unreadOnlyFor", () => {
  it("always for Unread, never for Starred, else the preference", () => {
    expect(unreadOnlyFor({ kind: "unread" }, false)).toBe(true);
    expect(unreadOnlyFor({ kind: "starred" }, true)).toBe(false);
    expect(unreadOnlyFor({ kind: "feed", slug: "x" }, true)).toBe(true);
    expect(unreadOnlyFor({ kind: "all" }, false)).toBe(false);
  });
});
