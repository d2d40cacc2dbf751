// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { importReportLine, longDate, pendingTitle, readingTime, relativeAge, upperFirst, wordCount } from "./format";

const NOW = Date.parse("2024-06-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const DAY = 24 * 60 * MIN;

describe("relativeAge", () => {
  it.each([
    [ago(-5 * MIN), "now"],
    [ago(59_999), "now"],
    [ago(MIN), "1m"],
    [ago(59 * MIN), "59m"],
    [ago(61 * MIN), "1h"],
    [ago(DAY - 1), "23h"],
    [ago(6 * DAY), "6d"],
    [ago(13 * DAY), "1w"],
    [ago(29 * DAY), "4w"],
    [ago(59 * DAY), "1mo"],
    [ago(364 * DAY), "12mo"],
    [ago(800 * DAY), "2y"],
    ["not a date", "now"],
  ])("%s reads %s", (time, text) => {
    expect(relativeAge(time, NOW)).toBe(text);
  });
});

describe("pendingTitle", () => {
  it.each([
    ["www.example.com/blog", "example.com"],
    ["  https://www.Example.com/feed  ", "example.com"],
    ["HTTP://news.example.org", "news.example.org"],
    ["feed+https://x.example/a", "x.example"],
    ["blog.example.net", "blog.example.net"],
    ["not a url at all", "not a url at all"],
  ])("%s shows as %s", (address, title) => {
    expect(pendingTitle(address)).toBe(title);
  });
});

describe("importReportLine", () => {
  it.each([
    [{ added: 1, skipped: 2, invalid: [] }, "Added 1 feed, skipped 2 already subscribed. They are being fetched now."],
    [{ added: 0, skipped: 0, invalid: ["::"] }, "Added 0 feeds, ignored 1 invalid address."],
    [{ added: 3, skipped: 0, invalid: ["a", "b"] }, "Added 3 feeds, ignored 2 invalid addresses. They are being fetched now."],
    [{ added: 0, skipped: 4, invalid: [] }, "Added 0 feeds, skipped 4 already subscribed."],
  ])("%o", (report, line) => {
    expect(importReportLine(report)).toBe(line);
  });
});

describe("reading time and word count", () => {
  it("counts the words of the article's text, not its markup", () => {
    expect(wordCount('<p>One <a href="https://x.example">two</a></p>\n<ul>\n<li>three</li>\n<li>four</li>\n</ul>')).toBe(4);
    expect(wordCount(null)).toBe(0);
    expect(wordCount("<img src=x>")).toBe(0);
  });

  it.each([
    [0, null],
    [1, "1 min read"],
    [344, "1 min read"],
    [345, "2 min read"],
    [2300, "10 min read"],
  ])("%i words read as %s", (words, text) => {
    expect(readingTime(words)).toBe(text);
  });
});

describe("texts", () => {
  it("upper-cases the first character of an error", () => {
    expect(upperFirst("not a web address: ftp://x")).toBe("Not a web address: ftp://x");
    expect(upperFirst("")).toBe("");
  });

  it("writes the long date in en-US", () => {
    expect(longDate("2024-05-01T08:30:00Z")).toBe("May 1, 2024");
  });
});
