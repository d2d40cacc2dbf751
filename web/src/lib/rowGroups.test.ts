import { describe, expect, it } from "vitest";
import { groupRows, type RowGroup } from "./rowGroups";

const keys = (text: string) => text.split("");
const shape = (groups: RowGroup[]) => groups.map((g) => `${g.id}:${g.keys.join("")}`);

describe("groupRows", () => {
  it.each<[string, string[], string, string[]]>([
    ["fills groups in order", [], "abcdefg", ["0:abc", "1:def", "2:g"]],
    ["fills the last group, then starts one", ["0:abc", "1:d"], "abcdefg", ["0:abc", "1:def", "2:g"]],
    ["puts new rows above the first in groups of their own", ["0:abc", "1:d"], "xyabcd", ["2:xy", "0:abc", "1:d"]],
    ["drops rows that left and groups left empty", ["0:abc", "1:de", "2:f"], "acf", ["0:ac", "2:f"]],
    ["puts a row inserted inside a full group into it", ["0:abc", "1:d"], "axbcd", ["0:axbc", "1:d"]],
    ["gives rows whose order changed a group of their own", ["0:abc", "1:d"], "adbc", ["0:a", "1:d", "2:bc"]],
  ])("%s", (_name, previous, now, expected) => {
    const before = previous.map((g) => ({ id: Number(g.split(":")[0]), keys: keys(g.split(":")[1]!) }));
    expect(shape(groupRows(before, keys(now), 3))).toEqual(expected);
  });
});
