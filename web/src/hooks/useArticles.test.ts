import { InfiniteQueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { article, testClient } from "@/test/fixtures";
import type { Page } from "@/lib/types";
import { articlesQuery } from "./useArticles";

afterEach(() => vi.unstubAllGlobals());

/** A list server whose pages follow a script; it records the cursor of every request. */
function listServer(script: Record<string, Page>) {
  const asked: (string | null)[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const cursor = new URL(url, "http://page").searchParams.get("cursor");
      asked.push(cursor);
      const page = script[cursor ?? "first"];
      return page
        ? new Response(JSON.stringify(page), { status: 200 })
        : new Response(JSON.stringify({ error: "invalid cursor: x" }), { status: 400 });
    }),
  );
  return asked;
}

const page = (slugs: string[], next: string | null): Page => ({ items: slugs.map((s) => article("f", s)), next_cursor: next });

describe("article list paging", () => {
  it("asks for each further page with the previous page's cursor, until there is none", async () => {
    const asked = listServer({ first: page(["a", "b"], "1_2"), "1_2": page(["c"], "0_3"), "0_3": page(["d"], null) });
    const client = testClient();
    const observer = new InfiniteQueryObserver(client, articlesQuery({ kind: "feed", slug: "f" }, true));
    const stop = observer.subscribe(() => {});
    await vi.waitFor(() => expect(observer.getCurrentResult().isSuccess).toBe(true));
    expect(observer.getCurrentResult().hasNextPage).toBe(true);
    await observer.fetchNextPage();
    await observer.fetchNextPage();
    const result = observer.getCurrentResult();
    expect(result.hasNextPage).toBe(false);
    expect(result.data!.pages.flatMap((p) => p.items.map((i) => i.slug))).toEqual(["a", "b", "c", "d"]);
    expect(asked).toEqual([null, "1_2", "0_3"]);
    stop();
  });

  it("fetches as many pages again as it held, each with the cursor the page before just gave", async () => {
    const script: Record<string, Page> = { first: page(["a"], "5_1"), "5_1": page(["b"], null) };
    const asked = listServer(script);
    const client = testClient();
    const observer = new InfiniteQueryObserver(client, articlesQuery({ kind: "all" }, false));
    const stop = observer.subscribe(() => {});
    await vi.waitFor(() => expect(observer.getCurrentResult().isSuccess).toBe(true));
    await observer.fetchNextPage();

    // A new article arrived: the first page now ends elsewhere.
    script.first = page(["new", "a"], "6_9");
    script["6_9"] = page(["b"], null);
    await observer.refetch();
    expect(asked).toEqual([null, "5_1", null, "6_9"]);
    expect(observer.getCurrentResult().data!.pages).toHaveLength(2);

    // Fewer pages now: the refetch stops when a page gives no cursor.
    script.first = page(["new", "a", "b"], null);
    await observer.refetch();
    expect(asked.slice(4)).toEqual([null]);
    expect(observer.getCurrentResult().data!.pages).toHaveLength(1);
    stop();
  });

  it("asks for nothing for a feed that is still being added", () => {
    expect(articlesQuery({ kind: "feed", slug: "~adding-x" }, false).enabled).toBe(false);
    expect(articlesQuery({ kind: "feed", slug: "real" }, false).enabled).toBe(true);
  });
});
