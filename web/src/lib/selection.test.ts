import { describe, expect, it } from "vitest";
import { nearEnd, neighbour, seenUntil, stepSelection, survivingSelection } from "./selection";

const keys = ["a/1", "a/2", "b/3"];

describe("list selection", () => {
  it.each([
    [[], null, 1, null],
    [keys, null, 1, "a/1"],
    [keys, null, -1, "a/1"],
    [keys, "gone/9", 1, "a/1"],
    [keys, "a/1", 1, "a/2"],
    [keys, "a/1", -1, "a/1"],
    [keys, "b/3", 1, "b/3"],
  ] as const)("keys %o from %s by %i select %s", (list, from, delta, to) => {
    expect(stepSelection(list, from, delta)).toBe(to);
  });

  it("finds an open article's neighbours only while it is listed", () => {
    expect(neighbour(keys, "a/2", 1)).toBe("b/3");
    expect(neighbour(keys, "a/2", -1)).toBe("a/1");
    expect(neighbour(keys, "b/3", 1)).toBeNull();
    expect(neighbour(keys, "x/1", 1)).toBeNull();
  });

  it("asks for more within the last five", () => {
    const many = Array.from({ length: 10 }, (_, i) => `f/${i}`);
    expect(nearEnd(many, "f/4")).toBe(false);
    expect(nearEnd(many, "f/5")).toBe(true);
    expect(nearEnd(many, "zz")).toBe(false);
  });

  it("takes the latest first-stored time as the mark-read bound", () => {
    expect(seenUntil([])).toBeNull();
    expect(seenUntil(["2024-05-01T08:00:00Z", "2024-05-03T00:00:00Z", "2024-05-02T23:59:59Z"])).toBe("2024-05-03T00:00:00Z");
  });
});

describe("a selection whose article leaves the list", () => {
  const before = ["a/1", "a/2", "a/3", "a/4"];
  it.each([
    ["stays while listed", ["a/0", "a/1", "a/2", "a/3", "a/4"], "a/2", "a/2"],
    ["moves to the next still listed", ["a/1", "a/4"], "a/2", "a/4"],
    ["moves back when nothing after it is left", ["a/1", "a/2"], "a/4", "a/2"],
    ["is none when the list is empty", [], "a/2", null],
    ["stays when it was never listed", ["a/1"], "b/9", "b/9"],
    ["stays none", ["a/1"], null, null],
  ] as const)("%s", (_name, after, from, to) => {
    expect(survivingSelection(before, after, from)).toBe(to);
  });
});
