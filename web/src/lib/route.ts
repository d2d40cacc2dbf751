// Client routes: the location path parsed into what the page shows.
import { ALL, type ArticleRef, type Scope } from "./scope";

export type Route =
  | { kind: "list"; scope: Scope; article?: ArticleRef }
  | { kind: "settings" }
  | { kind: "filters"; feed: string };

const FALLBACK: Route = { kind: "list", scope: ALL };

/** Reads the location path, decoded as a whole when it holds escapes. */
export function locationPath(pathname: string): string {
  if (!pathname.includes("%")) return pathname;
  try {
    return decodeURI(pathname);
  } catch {
    return pathname;
  }
}

export function parseRoute(path: string): Route {
  let segments: string[];
  try {
    segments = path
      .split("/")
      .filter((s) => s !== "")
      .map((s) => decodeURIComponent(s));
  } catch {
    // A malformed escape names nothing: show all articles.
    return FALLBACK;
  }
  if (segments.length > 3) return FALLBACK;
  const [first, second, third] = segments;
  const rest = segments.length - 1;
  if (first === "settings" && rest === 0) return { kind: "settings" };
  if (first === "filters" && rest === 1) return { kind: "filters", feed: second! };
  if ((first === "unread" || first === "starred") && rest === 0) {
    return { kind: "list", scope: { kind: first } };
  }
  if (first === "folders" && rest === 1) {
    return { kind: "list", scope: { kind: "folder", slug: second! } };
  }
  if (first === "feeds" && rest === 1) {
    return { kind: "list", scope: { kind: "feed", slug: second! } };
  }
  if (first === "feeds" && rest === 2) {
    return {
      kind: "list",
      scope: { kind: "feed", slug: second! },
      article: { feed: second!, slug: third! },
    };
  }
  return FALLBACK;
}

/** History state of a reader entry opened from a list by keyboard. */
export interface ReaderState {
  listPath?: unknown;
}

/** The scope that the sidebar highlights and the views work on. */
export function currentScope(route: Route, state: unknown): Scope {
  switch (route.kind) {
    case "settings":
      return ALL;
    case "filters":
      return { kind: "feed", slug: route.feed };
    case "list": {
      if (!route.article) return route.scope;
      const listPath = (state as ReaderState | null)?.listPath;
      if (typeof listPath === "string") {
        const from = parseRoute(listPath);
        if (from.kind === "list") return from.scope;
      }
      return route.scope;
    }
  }
}
