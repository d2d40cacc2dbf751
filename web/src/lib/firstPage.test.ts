import { describe, expect, it } from "vitest";
import { article } from "@/test/fixtures";
import type { Page } from "./types";
import { firstPageAgain, heldPageAt, keepHeldArticles, newerOnTop } from "./firstPage";

const at = (slug: string, minute: number) => article("f", slug, { published_at: `2024-05-01T08:${String(minute).padStart(2, "0")}:00Z` });
const slugs = (p: Page) => p.items.map((i) => i.slug);

/** A server over `items` (newest first) in pages of `size`; cursors are the index to go on from. */
function server(items: ReturnType<typeof at>[], size = 2) {
  const asked: (string | null)[] = [];
  const fetchPage = async (cursor: string | null): Promise<Page> => {
    asked.push(cursor);
    const from = cursor === null ? 0 : Number(cursor);
    const next = from + size < items.length ? String(from + size) : null;
    return { items: items.slice(from, from + size), next_cursor: next };
  };
  return { asked, fetchPage };
}

describe("the first page of a list fetched again", () => {
  const held: Page = { items: [at("c", 50), at("d", 40)], next_cursor: "held" };

  it("reaches down to the last article it held and ends with its cursor", async () => {
    const { asked, fetchPage } = server([at("a", 59), at("b", 55), at("x", 52), at("c", 50), at("d", 40), at("e", 30)]);
    const page = await firstPageAgain(fetchPage, held);
    expect(slugs(page)).toEqual(["a", "b", "x", "c", "d"]);
    expect(page.next_cursor).toBe("held");
    expect(asked).toEqual([null, "2", "4"]);
  });

  it("stops once the list has passed the place of a last article that is gone", async () => {
    const { asked, fetchPage } = server([at("a", 59), at("c", 50), at("e", 30), at("f", 20), at("g", 10)]);
    const page = await firstPageAgain(fetchPage, held);
    expect(slugs(page)).toEqual(["a", "c", "e", "f"]);
    expect(page.next_cursor).toBe("4");
    expect(asked).toEqual([null, "2"]);
  });

  it("keeps everything after a whole list that it held, and is the plain first page without one", async () => {
    const whole: Page = { items: [at("c", 50)], next_cursor: null };
    const { fetchPage } = server([at("a", 59), at("c", 50), at("old", 5)], 10);
    expect(slugs(await firstPageAgain(fetchPage, whole))).toEqual(["a", "c", "old"]);
    expect(slugs(await firstPageAgain(fetchPage, undefined))).toEqual(["a", "c", "old"]);
  });

  it("gives up after the most pages it may ask for", async () => {
    const many = Array.from({ length: 20 }, (_, i) => at(`n${i}`, 59));
    const { asked, fetchPage } = server([...many, ...held.items]);
    const page = await firstPageAgain(fetchPage, held, 3);
    expect(asked).toHaveLength(3);
    expect(page.next_cursor).toBe("6");
  });
});

describe("the newer articles above a held list", () => {
  const top: Page = { items: [at("c", 50), at("d", 40)], next_cursor: "held" };
  const held = { pages: [top, { items: [at("e", 30)], next_cursor: null }], pageParams: [null, "held"] };

  it.each([
    ["stops at the first held article", [at("a", 59), at("b", 55), at("c", 50), at("d", 40)], ["a", "b", "c", "d"], [null, "2"]],
    ["stops at one older than the newest held, when that is gone", [at("a", 59), at("old", 45), at("d", 40)], ["a", "c", "d"], [null]],
    ["stops at any held article", [at("a", 59), at("e", 30)], ["a", "c", "d"], [null]],
  ])("%s", async (_, list, expected, cursors) => {
    const { asked, fetchPage } = server(list);
    const page = await newerOnTop(fetchPage, held);
    expect(slugs(page)).toEqual(expected);
    expect(page.next_cursor).toBe("held");
    expect(asked).toEqual(cursors);
  });

  it("is the held page itself without new articles, and the pages asked for past the most it may ask for", async () => {
    expect(await newerOnTop(server(top.items).fetchPage, held)).toBe(top);
    const many = Array.from({ length: 20 }, (_, i) => at(`n${i}`, 59));
    const { asked, fetchPage } = server([...many, ...top.items]);
    const page = await newerOnTop(fetchPage, held, 3);
    expect(asked).toHaveLength(3);
    expect(slugs(page)).toEqual(many.slice(0, 6).map((a) => a.slug));
    expect(page.next_cursor).toBe("6");
  });

  it("keeps the held pages after the first by their cursor", () => {
    expect(heldPageAt(held, "held")).toBe(held.pages[1]);
    expect(heldPageAt(held, "other")).toBeUndefined();
    expect(heldPageAt(undefined, "held")).toBeUndefined();
  });
});

describe("a list's answer beside what it held", () => {
  const [a, b, c] = [at("a", 59), at("b", 55), at("c", 50)];
  const held = { pages: [{ items: [b, c], next_cursor: "c1" }], pageParams: [null] };
  const copy = (x: typeof a) => ({ ...x });

  it("keeps the held object of each unchanged article that moved down, and takes the changed and new ones", () => {
    const readB = { ...b, read_at: "2024-05-01T09:00:00Z" };
    const next = keepHeldArticles(held, { pages: [{ items: [copy(a), readB, copy(c)], next_cursor: "c1" }], pageParams: [null] });
    const [na, nb, nc] = next.pages[0]!.items;
    expect(na).toEqual(a);
    expect(nb).toBe(readB);
    expect(nc).toBe(c);
  });

  it("is what it held when the answer is the same", () => {
    expect(keepHeldArticles(held, { pages: [{ items: [copy(b), copy(c)], next_cursor: "c1" }], pageParams: [null] })).toBe(held);
  });

  it("is the answer when a page's cursor moved", () => {
    const next = keepHeldArticles(held, { pages: [{ items: [copy(b), copy(c)], next_cursor: "c2" }], pageParams: [null] });
    expect(next).not.toBe(held);
    expect(next.pages[0]!.next_cursor).toBe("c2");
    expect(next.pages[0]!.items[0]).toBe(b);
  });
});
