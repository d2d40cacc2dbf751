import { describe, expect, it } from "vitest";
import { opmlText } from "./opmlText";

const latin1 = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const utf16le = (s: string) => new Uint8Array([0xff, 0xfe, ...Array.from(s).flatMap((c) => [c.charCodeAt(0), 0])]);
const utf8 = (s: string) => new TextEncoder().encode(s);
const body = `<opml version="2.0"><body><outline text="Café Zürich" xmlUrl="https://a.example/f"/></body></opml>`;

describe("an OPML file's text for the import", () => {
  it.each([
    ["declared ISO-8859-1", latin1(`<?xml version="1.0" encoding="ISO-8859-1"?>${body}`), `<?xml version="1.0" encoding="UTF-8"?>${body}`],
    ["declared windows-1252 in single quotes", latin1(`<?xml version='1.0' encoding='windows-1252'?>${body}`), `<?xml version='1.0' encoding='UTF-8'?>${body}`],
    ["UTF-16 by its byte-order mark", utf16le(`<?xml version="1.0" encoding="UTF-16"?>${body}`), `<?xml version="1.0" encoding="UTF-8"?>${body}`],
    ["UTF-8 with a byte-order mark", new Uint8Array([0xef, 0xbb, 0xbf, ...utf8(body)]), body],
    ["UTF-8 without a declaration", utf8(body), body],
    ["an encoding the browser does not know, left for the server", utf8(`<?xml version="1.0" encoding="x-unknown"?>${body}`), `<?xml version="1.0" encoding="x-unknown"?>${body}`],
  ])("%s", (_name, bytes, expected) => {
    expect(opmlText(bytes)).toBe(expected);
  });
});
