import { InfiniteQueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { article, testClient } from "@/test/fixtures";
import { pollerEventHandler } from "@/lib/pollerEvents";
import { queryKeys } from "@/lib/queryKeys";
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

/** The list of all articles with `pages` pages loaded, and its slugs page by page. */
async function loadedList(pages: number) {
  const client = testClient();
  const observer = new InfiniteQueryObserver(client, articlesQuery({ kind: "all" }, false));
  const stop = observer.subscribe(() => {});
  await vi.waitFor(() => expect(observer.getCurrentResult().isSuccess).toBe(true));
  for (let i = 1; i < pages; i++) await observer.fetchNextPage();
  const slugs = () => observer.getCurrentResult().data!.pages.map((p) => p.items.map((i) => i.slug));
  return { client, observer, stop, slugs };
}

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

  it("fetched again, keeps the pages it held and takes new articles in above them", async () => {
    const script: Record<string, Page> = { first: page(["c", "d"], "5_1"), "5_1": page(["e"], null) };
    const asked = listServer(script);
    const { observer, stop, slugs } = await loadedList(2);

    // Three new articles: the first page is asked for down to the last article it held ("d"),
    // and the page after it with the cursor it had.
    script.first = page(["a", "b"], "7_1");
    script["7_1"] = page(["x", "c", "d"], "5_1");
    await observer.refetch();
    expect(asked.slice(2)).toEqual([null, "7_1", "5_1"]);
    expect(slugs()).toEqual([["a", "b", "x", "c", "d"], ["e"]]);

    // The last held article of the first page is gone (read, in an unread-only list): the later
    // pages follow on from where the asked-for pages ended.
    script.first = page(["a", "b", "x"], "8_1");
    script["8_1"] = page(["c", "e"], null);
    await observer.refetch();
    expect(asked.slice(5)).toEqual([null, "8_1"]);
    expect(slugs()).toEqual([["a", "b", "x", "c", "e"]]);
    stop();
  });

  it("after a refresh, asks only for the articles above the held ones and keeps every later page", async () => {
    const script: Record<string, Page> = { first: page(["c", "d"], "5_1"), "5_1": page(["e", "f"], "3_1"), "3_1": page(["g"], null) };
    const asked = listServer(script);
    const { client, observer, stop, slugs } = await loadedList(3);
    const held = observer.getCurrentResult().data!;

    // Three new articles over two pages, and one stored late with an older date.
    script.first = page(["a", "b"], "9_1");
    script["9_1"] = page(["x", "c", "d"], "5_1");
    script["5_1"] = page(["e", "f", "late"], "3_1");
    pollerEventHandler(client)({ type: "batch_finished", health: "online" });
    await vi.waitFor(() => expect(slugs()[0]).toEqual(["a", "b", "x", "c", "d"]));
    expect(asked.slice(3)).toEqual([null, "9_1"]);
    expect(slugs()).toEqual([["a", "b", "x", "c", "d"], ["e", "f"], ["g"]]);
    const now = observer.getCurrentResult().data!;
    expect(now.pages[1]).toBe(held.pages[1]);
    expect(now.pages[0]!.items[3]).toBe(held.pages[0]!.items[0]);

    // Other changes still fetch the list in full.
    await client.invalidateQueries({ queryKey: queryKeys.itemsAll });
    expect(asked.slice(5)).toEqual([null, "9_1", "5_1", "3_1"]);
    expect(slugs()[1]).toEqual(["e", "f", "late"]);
    stop();
  });

  it("asks for nothing for a feed that is still being added", () => {
    expect(articlesQuery({ kind: "feed", slug: "~adding-x" }, false).enabled).toBe(false);
    expect(articlesQuery({ kind: "feed", slug: "real" }, false).enabled).toBe(true);
  });
});
