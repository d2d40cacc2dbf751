import { describe, expect, it } from "vitest";
import { readStored, sidebarCookie, storageKey, writeStored } from "./storage";

function memoryStorage(entries: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(entries));
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}

describe("stored values", () => {
  it("live under larkspindle:v1:{name} as JSON", () => {
    const storage = memoryStorage();
    writeStored("collapsedFolders", ["tech"], storage);
    expect(storageKey("sidebarOpen")).toBe("larkspindle:v1:sidebarOpen");
    expect(storage.getItem("larkspindle:v1:collapsedFolders")).toBe('["tech"]');
    expect(readStored("collapsedFolders", [], storage)).toEqual(["tech"]);
  });

  it.each([
    ["collapsedFolders", "3", [] as unknown],
    ["collapsedFolders", '{"0":"a"}', []],
    ["sidebarOpen", '["x"]', true],
    ["sidebarOpen", '"false"', true],
    ["unreadOnly", "null", false],
    ["unreadOnly", "not json", false],
  ])("reads %s stored as %s as the default", (name, text, fallback) => {
    const storage = memoryStorage({ [storageKey(name)]: text });
    expect(readStored(name, fallback, storage)).toEqual(fallback);
  });

  it("reads a missing entry or an unreadable storage as the default", () => {
    const broken = { ...memoryStorage(), getItem: () => { throw new Error("denied"); } } as Storage;
    expect(readStored("unreadOnly", false, memoryStorage())).toBe(false);
    expect(readStored("sidebarOpen", true, broken)).toBe(true);
  });

  it("ignores a write that the storage refuses", () => {
    const full = { ...memoryStorage(), setItem: () => { throw new Error("quota"); } } as Storage;
    expect(() => writeStored("unreadOnly", true, full)).not.toThrow();
  });

  it("writes the sidebar cookie for seven days on the whole site", () => {
    expect(sidebarCookie(false)).toBe("sidebar_state=false; path=/; max-age=604800");
  });
});
