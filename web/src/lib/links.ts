// The page links only http and https addresses; any other scheme is shown as text or not at all.

/** The parsed address when it is an absolute http or https URL, else null. */
export function webUrl(text: string | null | undefined): URL | null {
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url : null;
}

/** The address as text when it may be linked, else null. */
export function webHref(text: string | null | undefined): string | null {
  return webUrl(text)?.href ?? null;
}

/** The host name to show for a linked address. */
export function webHost(text: string | null | undefined): string | null {
  return webUrl(text)?.hostname ?? null;
}

/** The site icon of a feed: favicon.ico at the origin of its site address. */
export function faviconUrl(siteUrl: string | null | undefined): string | null {
  const url = webUrl(siteUrl);
  return url ? `${url.origin}/favicon.ico` : null;
}

/** Attributes of every link that leaves the page. */
export const external = { target: "_blank", rel: "noopener noreferrer" } as const;

/** Opens an article's own page in a new tab, without handing it this page. */
export function openOriginal(url: string | null): void {
  const href = webHref(url);
  if (href) window.open(href, external.target, "noopener,noreferrer");
}
