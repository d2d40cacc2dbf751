import { describe, expect, it } from "vitest";
import { applyItemPatch, restore, shiftUnread, snapshot, type ListData } from "./itemUpdate";
import { queryKeys } from "./queryKeys";
import { article, feed, pagesOf, sidebarOf, testClient } from "@/test/fixtures";
import type { Item, Sidebar } from "./types";

const NOW = "2024-06-01T10:00:00.000Z";

function cached() {
  const client = testClient();
  const unread = article("a", "one");
  const starred = article("a", "two", { starred_at: "2024-05-02T00:00:00Z", read_at: "2024-05-02T00:00:00Z" });
  client.setQueryData(queryKeys.sidebar, sidebarOf({ tech: [feed("a", 4), feed("b", 1)] }, [feed("c", 2)], 1));
  client.setQueryData(queryKeys.items("/", false), pagesOf([unread], [starred]));
  client.setQueryData(queryKeys.items("/starred", false), pagesOf([starred]));
  client.setQueryData<Item>(queryKeys.item("a/one"), { ...unread, content_html: "<p>x</p>" });
  return { client, unread, starred };
}

const sidebar = (client: ReturnType<typeof testClient>) => client.getQueryData<Sidebar>(queryKeys.sidebar)!;
const list = (client: ReturnType<typeof testClient>, path: string) =>
  client.getQueryData<ListData>(queryKeys.items(path, false))!.pages.flatMap((p) => p.items);

describe("applyItemPatch", () => {
  it("marks read in every list and the opened article, and lowers the feed, folder and total", () => {
    const { client, unread } = cached();
    applyItemPatch(client, unread, { read: true }, NOW);
    expect(list(client, "/")[0]!.read_at).toBe(NOW);
    expect(client.getQueryData<Item>(queryKeys.item("a/one"))!.read_at).toBe(NOW);
    const s = sidebar(client);
    expect([s.total_unread, s.folders[0]!.unread, s.folders[0]!.feeds[0]!.unread, s.folders[0]!.feeds[1]!.unread]).toEqual([
      6, 4, 3, 1,
    ]);
  });

  it("raises the counts when an article is marked unread", () => {
    const { client, starred } = cached();
    applyItemPatch(client, starred, { read: false }, NOW);
    expect(list(client, "/")[1]!.read_at).toBeNull();
    expect(sidebar(client).total_unread).toBe(8);
    expect(sidebar(client).folders[0]!.unread).toBe(6);
  });

  it("changes nothing when the patch matches the article's state", () => {
    const { client, unread } = cached();
    const before = snapshot(client);
    applyItemPatch(client, unread, { read: false, starred: false }, NOW);
    expect(snapshot(client)).toEqual(before);
  });

  it("removes an unstarred article from the Starred list only, and lowers the starred count", () => {
    const { client, starred } = cached();
    applyItemPatch(client, starred, { starred: false }, NOW);
    expect(list(client, "/starred")).toEqual([]);
    expect(list(client, "/")[1]!.starred_at).toBeNull();
    expect(sidebar(client).total_starred).toBe(0);
  });

  it("keeps counts at 0 or above", () => {
    const s = sidebarOf({ tech: [feed("a", 0)] });
    expect(shiftUnread(s, "a", -1)).toMatchObject({ total_unread: 0, folders: [{ unread: 0, feeds: [{ unread: 0 }] }] });
    const { client, starred } = cached();
    client.setQueryData(queryKeys.sidebar, { ...sidebar(client), total_starred: 0 });
    applyItemPatch(client, starred, { starred: false }, NOW);
    expect(sidebar(client).total_starred).toBe(0);
  });

  it("counts a feed outside folders in the total only", () => {
    const { client } = cached();
    applyItemPatch(client, article("c", "x"), { read: true }, NOW);
    const s = sidebar(client);
    expect([s.total_unread, s.folders[0]!.unread, s.uncategorized[0]!.unread]).toEqual([6, 5, 1]);
  });

  it("is undone by restoring the snapshot taken before it", () => {
    const { client, unread, starred } = cached();
    const before = snapshot(client);
    const original = structuredClone(before.entries);
    applyItemPatch(client, unread, { read: true }, NOW);
    applyItemPatch(client, starred, { starred: false }, NOW);
    restore(client, before);
    expect(snapshot(client).entries).toEqual(original);
  });
});
