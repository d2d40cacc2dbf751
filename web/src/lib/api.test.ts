import { afterEach, describe, expect, it, vi } from "vitest";
import { apiClient, apiRequest, ApiRequestError, itemsQuery } from "./api";

type Call = { url: string; init: RequestInit };

function serve(...answers: Response[]) {
  const calls: Call[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      const next = answers.shift();
      if (!next) throw new Error("unexpected request");
      return next;
    }),
  );
  return calls;
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

afterEach(() => vi.unstubAllGlobals());

describe("apiRequest", () => {
  it("raises the answer's error member with its status", async () => {
    serve(json(409, { error: "already exists" }));
    const err = await apiRequest("POST", "/api/folders", { name: "News" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiRequestError);
    expect(err).toMatchObject({ status: 409, message: "already exists" });
  });

  it.each([
    ["a plain-text refusal", new Response("Expected request with `Content-Type: application/json`", { status: 415 })],
    ["JSON without an error member", json(500, { message: "boom" })],
    ["an error member that is not text", json(502, { error: 7 })],
    ["an empty body", new Response(null, { status: 404 })],
  ])("falls back to the status for %s", async (_name, answer) => {
    serve(answer);
    await expect(apiRequest("GET", "/api/sidebar")).rejects.toMatchObject({
      status: answer.status,
      message: `Request failed (${answer.status})`,
    });
  });

  it("asks again while the library is busy, after the wait the server names", async () => {
    const busy = () =>
      new Response(JSON.stringify({ error: "the library is busy" }), {
        status: 503,
        headers: { "content-type": "application/json", "retry-after": "0" },
      });
    const calls = serve(busy(), busy(), json(200, { marked: 3 }));
    await expect(apiRequest("POST", "/api/items/mark-read", { seen_until: "x" })).resolves.toEqual({
      marked: 3,
    });
    expect(calls.map((c) => [c.init.method, c.init.body])).toEqual(
      Array(3).fill(["POST", '{"seen_until":"x"}']),
    );

    serve(...Array.from({ length: 6 }, busy));
    await expect(apiRequest("GET", "/api/sidebar")).rejects.toMatchObject({
      status: 503,
      message: "the library is busy",
    });
  });

  it("waits a second for a busy answer without Retry-After", async () => {
    vi.useFakeTimers();
    try {
      serve(new Response(null, { status: 503 }), json(200, { ok: true }));
      const answer = apiRequest("GET", "/api/sidebar");
      await vi.advanceTimersByTimeAsync(999);
      expect(vi.mocked(fetch)).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      await expect(answer).resolves.toEqual({ ok: true });
    } finally {
      vi.useRealTimers();
    }
  });

  it("yields nothing for 204 and the parsed JSON otherwise", async () => {
    serve(new Response(null, { status: 204 }), json(200, { slug: "a" }));
    await expect(apiRequest("DELETE", "/api/feeds/a")).resolves.toBeUndefined();
    await expect(apiRequest("GET", "/x")).resolves.toEqual({ slug: "a" });
  });

  it("sends a JSON content type only with a body", async () => {
    const calls = serve(new Response(null, { status: 204 }), new Response(null, { status: 204 }));
    await apiRequest("PUT", "/api/settings/ai", { enabled: false });
    await apiRequest("DELETE", "/api/settings/api-key");
    expect(calls[0]!.init).toMatchObject({
      method: "PUT",
      headers: { "content-type": "application/json" },
      body: '{"enabled":false}',
    });
    expect(calls[1]!.init.headers).toBeUndefined();
    expect(calls[1]!.init.body).toBeUndefined();
  });
});

describe("apiClient", () => {
  it("percent-encodes every slug in the paths it builds", async () => {
    const calls = serve(json(200, {}), new Response(null, { status: 204 }));
    await apiClient.item({ feed: "a/b", slug: "c d?" });
    await apiClient.moveFolder("x#y", 2);
    expect(calls.map((c) => c.url)).toEqual(["/api/feeds/a%2Fb/items/c%20d%3F", "/api/folders/x%23y/position"]);
  });

  it("sends null for emptied filter texts and for no folder", async () => {
    const calls = serve(new Response(null, { status: 204 }), json(201, {}));
    await apiClient.saveFilters("f", { wanted: "", unwanted: "ads" });
    await apiClient.subscribe("example.com", null);
    expect(JSON.parse(calls[0]!.init.body as string)).toEqual({ wanted: null, unwanted: "ads" });
    expect(JSON.parse(calls[1]!.init.body as string)).toEqual({ url: "example.com", folder: null });
  });

  it("sends the scope's selector with mark-read and refresh", async () => {
    const calls = serve(json(200, { marked: 0 }), json(202, { scheduled: 0 }), json(202, { scheduled: 0 }));
    await apiClient.markRead({ kind: "starred" }, "2024-05-01T08:30:00Z");
    await apiClient.refresh({ kind: "folder", slug: "news" });
    await apiClient.refresh({ kind: "unread" });
    expect(calls.map((c) => JSON.parse(c.init.body as string))).toEqual([
      { starred: true, seen_until: "2024-05-01T08:30:00Z" },
      { folder: "news" },
      {},
    ]);
  });

  it("imports OPML as text with its own content type and reads the report", async () => {
    const calls = serve(json(200, { added: 1, skipped: 0, invalid: [] }));
    const report = await apiClient.importOpml(new Blob(["<opml/>"]));
    expect(report.added).toBe(1);
    expect(calls[0]!.init).toMatchObject({ method: "POST", headers: { "content-type": "text/x-opml" }, body: "<opml/>" });
  });

  it("sends a Latin-1 OPML file's names as they are", async () => {
    const calls = serve(json(200, { added: 1, skipped: 0, invalid: [] }));
    const file = `<?xml version="1.0" encoding="ISO-8859-1"?><opml><body><outline text="Médias"/></body></opml>`;
    await apiClient.importOpml(new Blob([Uint8Array.from(file, (c) => c.charCodeAt(0))]));
    expect(calls[0]!.init.body).toBe(file.replace("ISO-8859-1", "UTF-8"));
  });

  it.each([
    ["sync", [], "GET", "/api/sync", undefined],
    ["startSyncLogin", ["ann@example.com"], "POST", "/api/sync/login", { email: "ann@example.com" }],
    ["finishSyncLogin", ["ann@example.com", "123456"], "POST", "/api/sync/login/finish", { email: "ann@example.com", code: "123456" }],
    ["signOutSync", [], "DELETE", "/api/sync", undefined],
    ["setCloudKey", ["sk-1"], "PUT", "/api/sync/orrinbay-key", { key: "sk-1" }],
    ["sendSavedKeyToCloud", [], "POST", "/api/sync/orrinbay-key/from-this-device", undefined],
    ["removeCloudKey", [], "DELETE", "/api/sync/orrinbay-key", undefined],
  ] as const)("%s asks %s %s", async (member, args, method, url, body) => {
    const calls = serve(member === "sync" ? json(200, { email: null, pending: 0, access: null }) : new Response(null, { status: 204 }));
    await (apiClient[member] as (...a: readonly string[]) => Promise<unknown>)(...args);
    expect(calls[0]!.url).toBe(url);
    expect(calls[0]!.init.method).toBe(method);
    expect(calls[0]!.init.body === undefined ? undefined : JSON.parse(calls[0]!.init.body as string)).toEqual(body);
  });

  it("pages a list by handing back the cursor it was given", async () => {
    const calls = serve(json(200, { items: [], next_cursor: "1714552200_42" }), json(200, { items: [], next_cursor: null }));
    const first = await apiClient.items({ kind: "all" }, false);
    await apiClient.items({ kind: "all" }, false, first.next_cursor);
    expect(calls.map((c) => c.url)).toEqual(["/api/items", "/api/items?cursor=1714552200_42"]);
  });
});

describe("itemsQuery", () => {
  it.each([
    [{ kind: "all" }, false, null, ""],
    [{ kind: "unread" }, true, null, "unread=true"],
    [{ kind: "starred" }, false, null, "starred=true"],
    [{ kind: "feed", slug: "a b" }, true, "5_3", "feed=a+b&unread=true&cursor=5_3"],
    [{ kind: "folder", slug: "news" }, false, "-5_3", "folder=news&cursor=-5_3"],
  ] as const)("%o unread=%s cursor=%s", (scope, unread, cursor, expected) => {
    expect(itemsQuery(scope, unread, cursor)).toBe(expected);
  });
});
