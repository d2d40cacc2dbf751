import { InfiniteQueryObserver, MutationObserver, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { toggled, type ListData } from "@/lib/itemUpdate";
import { queryKeys } from "@/lib/queryKeys";
import { createSettledSlugs } from "@/lib/settledSlugs";
import { article, feed, pagesOf, sidebarOf, testClient } from "@/test/fixtures";
import type { Page, Sidebar } from "@/lib/types";
import { articlesQuery } from "./useArticles";
import { itemUpdateMutation } from "./useItemUpdate";
import { subscribeMutation } from "./useSubscribe";

afterEach(() => vi.unstubAllGlobals());

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe("an article update", () => {
  function setup(answer: () => Promise<Response>) {
    const client = testClient();
    const a = article("a", "one");
    client.setQueryData(queryKeys.sidebar, sidebarOf({ tech: [feed("a", 3)] }));
    client.setQueryData(queryKeys.items("/", false), pagesOf([a]));
    vi.stubGlobal("fetch", vi.fn(answer));
    const errors: unknown[] = [];
    const observer = new MutationObserver(client, itemUpdateMutation(client, (e) => errors.push(e)));
    return { client, a, observer, errors };
  }
  const unread = (client: ReturnType<typeof testClient>) => client.getQueryData<Sidebar>(queryKeys.sidebar)!.total_unread;
  const readAt = (client: ReturnType<typeof testClient>) =>
    client.getQueryData<ListData>(queryKeys.items("/", false))!.pages[0]!.items[0]!.read_at;

  it("shows the change before the answer and keeps it after success", async () => {
    const answer = deferred<Response>();
    const { client, a, observer } = setup(() => answer.promise);
    const done = observer.mutate({ article: a, patch: { read: true } });
    await vi.waitFor(() => expect(unread(client)).toBe(2));
    expect(readAt(client)).not.toBeNull();
    answer.resolve(new Response(null, { status: 204 }));
    await done;
    expect(readAt(client)).not.toBeNull();
    expect(client.getQueryState(queryKeys.items("/", false))!.isInvalidated).toBe(true);
  });

  it("puts everything back and reports the server's message when refused", async () => {
    const { client, a, observer, errors } = setup(async () => json(404, { error: "not found" }));
    await observer.mutate({ article: a, patch: { read: true } }).catch(() => {});
    expect(unread(client)).toBe(3);
    expect(readAt(client)).toBeNull();
    expect(errors).toMatchObject([{ status: 404, message: "not found" }]);
  });

  it("cancels a list fetch in flight so its late answer cannot undo the change", async () => {
    const { client, a, observer } = setup(async () => new Response(null, { status: 204 }));
    const late = deferred<ListData>();
    // The cancelled fetch is asked again once the change is stored; that answer holds it.
    const queryFn = vi.fn().mockReturnValueOnce(late.promise).mockResolvedValue(pagesOf([{ ...a, read_at: "2024-05-02T00:00:00Z" }]));
    const list = new QueryObserver(client, { queryKey: queryKeys.items("/", false), queryFn, staleTime: Infinity });
    const stop = list.subscribe(() => {});
    void client.refetchQueries({ queryKey: queryKeys.items("/", false) });
    await observer.mutate({ article: a, patch: { read: true } });
    late.resolve(pagesOf([a]));
    await new Promise((r) => setTimeout(r, 0));
    expect(readAt(client)).not.toBeNull();
    stop();
  });

  it("asks again, once the change is stored, for the list and the next page that it cancelled", async () => {
    const stored = deferred<Response>();
    const { client, a, observer } = setup(() => stored.promise);
    const b = article("a", "two");
    // The first answer of each never arrives; the next ones do at once.
    const calls: (string | null)[] = [];
    const answer = (pageParam: string | null, page: Page) => {
      calls.push(pageParam);
      return calls.filter((c) => c === pageParam).length === 1 ? new Promise<Page>(() => {}) : Promise.resolve(page);
    };
    client.setQueryData(queryKeys.items("/", false), { pages: [{ items: [a], next_cursor: "c0" }], pageParams: [null] });
    const paged = new InfiniteQueryObserver(client, {
      queryKey: queryKeys.items("/", false),
      queryFn: ({ pageParam }) => answer(pageParam, { items: [b], next_cursor: null }),
      initialPageParam: null as string | null,
      getNextPageParam: (last: Page) => last.next_cursor ?? undefined,
      staleTime: Infinity,
    });
    const first = new InfiniteQueryObserver(client, {
      queryKey: queryKeys.items("/unread", true),
      queryFn: ({ pageParam }) => answer(`unread:${pageParam}`, { items: [a, b], next_cursor: null }),
      initialPageParam: null as string | null,
      getNextPageParam: (last: Page) => last.next_cursor ?? undefined,
    });
    const stops = [paged.subscribe(() => {}), first.subscribe(() => {})];
    void paged.fetchNextPage();

    const done = observer.mutate({ article: a, patch: { read: true } });
    await vi.waitFor(() => expect(unread(client)).toBe(2));
    expect(calls).toEqual(["unread:null", "c0"]);
    stored.resolve(new Response(null, { status: 204 }));
    await done;
    await vi.waitFor(() => expect(first.getCurrentResult().data?.pages[0]!.items).toHaveLength(2));
    await vi.waitFor(() => expect(paged.getCurrentResult().data?.pages.map((p) => p.items[0]!.slug)).toEqual(["one", "two"]));
    expect(paged.getCurrentResult().data?.pages[0]!.items[0]!.read_at).not.toBeNull();
    stops.forEach((stop) => stop());
  });
  it("holds back a list asked for while the change is on its way until it is stored", async () => {
    // The server reads the article as read only once it has answered the change.
    let stored = false;
    const answer = deferred<void>();
    const { client, a, observer } = setup(() => Promise.reject(new Error("unused")));
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init?: RequestInit) => {
        if (init?.method === "PATCH") {
          await answer.promise;
          stored = true;
          return new Response(null, { status: 204 });
        }
        const items = [{ ...a, read_at: stored ? "2024-05-02T00:00:00Z" : null }];
        return json(200, { items, next_cursor: null });
      }),
    );
    const done = observer.mutate({ article: a, patch: { read: true } });
    await vi.waitFor(() => expect(unread(client)).toBe(2));
    // Going back to the list asks for it again while the change is still on its way.
    const list = new InfiniteQueryObserver(client, { ...articlesQuery({ kind: "all" }, false), staleTime: 0 });
    const stop = list.subscribe(() => {});
    await new Promise((r) => setTimeout(r, 0));
    answer.resolve();
    await done;
    await vi.waitFor(() => expect(list.getCurrentResult().fetchStatus).toBe("idle"));
    expect(readAt(client)).not.toBeNull();
    stop();
  });
});

describe("toggles asked for within one task", () => {
  it("each turn the field over from where the one before left it, and reach the server in order", async () => {
    const client = testClient();
    const a = article("a", "one");
    client.setQueryData(queryKeys.sidebar, sidebarOf({ tech: [feed("a", 3)] }));
    client.setQueryData(queryKeys.items("/", false), pagesOf([a]));
    const sent: unknown[] = [];
    const first = deferred<Response>();
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init: RequestInit) => {
        sent.push(JSON.parse(String(init.body)));
        return sent.length === 1 ? first.promise : new Response(null, { status: 204 });
      }),
    );
    const observer = () => new MutationObserver(client, itemUpdateMutation(client));
    // Both asked for on the article as the reader saw it, before either's cache work has run.
    const one = observer().mutate(toggled(client, a, "starred"));
    const two = observer().mutate(toggled(client, a, "starred"));
    await vi.waitFor(() => expect(sent).toEqual([{ starred: true }]));
    first.resolve(new Response(null, { status: 204 }));
    await Promise.all([one, two]);
    expect(sent).toEqual([{ starred: true }, { starred: false }]);
    const shown = client.getQueryData<ListData>(queryKeys.items("/", false))!.pages[0]!.items[0]!;
    expect(shown.starred_at).toBeNull();
    expect(client.getQueryData<Sidebar>(queryKeys.sidebar)!.total_starred).toBe(0);
  });
});

describe("subscribing", () => {
  function setup(answer: Response) {
    const client = testClient();
    const settled = createSettledSlugs();
    const sidebarFetch = deferred<Sidebar>();
    const sidebar = new QueryObserver(client, { queryKey: queryKeys.sidebar, queryFn: () => sidebarFetch.promise });
    const stop = sidebar.subscribe(() => {});
    sidebarFetch.resolve(sidebarOf({}));
    vi.stubGlobal("fetch", vi.fn(async () => answer));
    const placeholder = { slug: "~adding-q", title: "site.example", folder: null };
    const observer = new MutationObserver(client, subscribeMutation(client, settled));
    return { client, settled, observer, placeholder, stop };
  }

  it("records the real slug and runs until the sidebar has been fetched again", async () => {
    const { client, settled, observer, placeholder, stop } = setup(
      json(201, { slug: "site", title: "Site", new_items: 3, ai_folder: null }),
    );
    await vi.waitFor(() => expect(client.getQueryData(queryKeys.sidebar)).toBeDefined());
    const fetchesBefore = client.getQueryState(queryKeys.sidebar)!.dataUpdateCount;
    const added = await observer.mutate({ url: "site.example", folder: null, placeholder });
    expect(added.slug).toBe("site");
    expect(settled.snapshot().get("site")).toBe(placeholder.slug);
    expect(client.getQueryState(queryKeys.sidebar)!.dataUpdateCount).toBe(fetchesBefore + 1);
    stop();
  });

  it("fails with the server's message and records nothing", async () => {
    const { settled, observer, placeholder, stop } = setup(json(422, { error: "no feed found at this address" }));
    await expect(observer.mutate({ url: "x.example", folder: null, placeholder })).rejects.toMatchObject({
      status: 422,
      message: "no feed found at this address",
    });
    expect(settled.snapshot().size).toBe(0);
    stop();
  });
});
