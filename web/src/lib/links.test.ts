import { describe, expect, it } from "vitest";
import { faviconUrl, webHost, webHref } from "./links";

describe("the link-scheme rule", () => {
  it.each([
    ["https://example.com/a?b#c", "https://example.com/a?b#c"],
    ["http://example.com", "http://example.com/"],
    ["HTTPS://Example.com/", "https://example.com/"],
  ])("links %s", (text, href) => {
    expect(webHref(text)).toBe(href);
  });

  it.each([
    "javascript:alert(1)",
    "JavaScript:alert(1)",
    " javascript:alert(1)",
    "data:text/html,<script>alert(1)</script>",
    "vbscript:msgbox",
    "mailto:me@example.com",
    "ftp://example.com/file",
    "file:///etc/passwd",
    "/relative/path",
    "example.com",
    "",
    null,
    undefined,
  ])("does not link %s", (text) => {
    expect(webHref(text)).toBeNull();
    expect(webHost(text)).toBeNull();
    expect(faviconUrl(text)).toBeNull();
  });

  it("takes the site icon from the site's origin", () => {
    expect(faviconUrl("https://blog.example.com:8443/posts/1?x")).toBe("https://blog.example.com:8443/favicon.ico");
    expect(webHost("https://www.example.com/a")).toBe("www.example.com");
  });
});
