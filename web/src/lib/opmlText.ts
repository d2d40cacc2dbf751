// An OPML file's bytes as the text the import sends. The server takes UTF-8 and reads the
// declaration's encoding, so a file in another encoding is decoded here and its declaration
// made to say UTF-8; read as UTF-8 instead, its accents would be lost.

const DECLARED = /^(\s*<\?xml\s[^>]*?\bencoding\s*=\s*)(["'])([A-Za-z0-9._:-]+)\2/;

function encodingOf(bytes: Uint8Array): string | null {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return "utf-8";
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return "utf-16le";
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return "utf-16be";
  // The declaration is ASCII in every encoding it may name here.
  const head = new TextDecoder("windows-1252").decode(bytes.subarray(0, 256));
  return DECLARED.exec(head)?.[3] ?? null;
}

export function opmlText(bytes: Uint8Array): string {
  let decoder: TextDecoder | null = null;
  try {
    decoder = new TextDecoder(encodingOf(bytes) ?? "utf-8");
  } catch {
    // An encoding the browser does not know: the server's reading says what is wrong with it.
  }
  if (!decoder) return new TextDecoder().decode(bytes);
  return decoder.decode(bytes).replace(DECLARED, "$1$2UTF-8$2");
}
