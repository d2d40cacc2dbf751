import { describe, expect, it } from "vitest";
import { withExiting, type Shown } from "./presence";

const rows = (layout: string): Shown<string>[] =>
  layout.split(" ").filter(Boolean).map((k) => ({ key: k.replace("~", ""), value: k.replace("~", ""), exiting: k.startsWith("~") }));
const show = (r: Shown<string>[]) => r.map((x) => `${x.exiting ? "~" : ""}${x.key}`).join(" ");

describe("rows leaving a list", () => {
  it.each([
    ["a b c", "a c", "", "a ~b c"],
    ["a b c", "b c", "", "~a b c"],
    ["a b c", "a b", "", "a b ~c"],
    ["a b c", "", "", "~a ~b ~c"],
    ["a ~b c", "a c", "b", "a c"],
    ["a ~b c", "a b c", "", "a b c"],
    ["a b c d", "a d e", "", "a ~b ~c d e"],
    ["", "x y", "", "x y"],
  ])("from %s to %s (gone %s) shows %s", (before, keys, gone, expected) => {
    const present = keys.split(" ").filter(Boolean);
    const result = withExiting(rows(before), present, present, new Set(gone.split(" ").filter(Boolean)));
    expect(show(result)).toBe(expected);
  });

  it("shows the present values, not the ones kept from before", () => {
    const result = withExiting([{ key: "a", value: "old", exiting: false }], ["a"], ["new"], new Set());
    expect(result).toEqual([{ key: "a", value: "new", exiting: false }]);
  });
});
