import { describe, expect, it } from "vitest";
import { buildLookup, isPendingSlug, newPendingSlug, withPending } from "./pending";
import { feed, sidebarOf } from "@/test/fixtures";

const library = sidebarOf({ tech: [feed("a")] }, [feed("x")]);
const p1 = { slug: newPendingSlug(0.5), title: "one.example", folder: "tech" };
const p2 = { slug: newPendingSlug(0.25), title: "two.example", folder: null };
const p3 = { slug: newPendingSlug(0.125), title: "three.example", folder: "gone" };

const slugs = (feeds: { slug: string }[]) => feeds.map((f) => f.slug);

describe("withPending", () => {
  it("adds each placeholder at the end of its folder, else outside folders, in call order", () => {
    const view = withPending(library, [p1, p2, p3], new Map());
    expect(slugs(view.folders[0]!.feeds)).toEqual(["a", p1.slug]);
    expect(slugs(view.uncategorized)).toEqual(["x", p2.slug, p3.slug]);
    expect(view.folders[0]!.feeds[1]).toMatchObject({ pending: true, title: "one.example", unread: 0, url: "", site_url: null });
    expect(view.total_unread).toBe(library.total_unread);
  });

  it("drops a placeholder once the fetched sidebar holds its real feed", () => {
    const settled = new Map([["real", p2.slug]]);
    expect(slugs(withPending(library, [p2], settled).uncategorized)).toEqual(["x", p2.slug]);
    const arrived = sidebarOf({ tech: [feed("a")] }, [feed("x"), feed("real")]);
    expect(slugs(withPending(arrived, [p2], settled).uncategorized)).toEqual(["x", "real"]);
  });

  it("leaves the server's data untouched", () => {
    const before = structuredClone(library);
    withPending(library, [p1, p2], new Map());
    expect(library).toEqual(before);
  });
});

describe("pending slugs", () => {
  it("start with ~adding- and no real slug does", () => {
    expect(isPendingSlug(newPendingSlug())).toBe(true);
    expect(p1.slug).toBe("~adding-i");
    expect(isPendingSlug("adding-x")).toBe(false);
  });

  it("are found by the lookup with their folder", () => {
    const lookup = buildLookup(withPending(library, [p1], new Map()));
    expect(lookup.feed(p1.slug)?.pending).toBe(true);
    expect(lookup.folderOf(p1.slug)?.slug).toBe("tech");
    expect(lookup.hasFeeds).toBe(true);
    expect(buildLookup(sidebarOf({ empty: [] })).hasFeeds).toBe(false);
  });
});
