// Which articles a list shows, and the client paths that name them.

export type Scope =
  | { kind: "all" }
  | { kind: "unread" }
  | { kind: "starred" }
  | { kind: "folder"; slug: string }
  | { kind: "feed"; slug: string };

export interface ArticleRef {
  feed: string;
  slug: string;
}

export const ALL: Scope = { kind: "all" };
export const SETTINGS_PATH = "/settings";

const enc = encodeURIComponent;

export function articleKey(ref: ArticleRef): string {
  return `${ref.feed}/${ref.slug}`;
}

export function scopePath(scope: Scope): string {
  switch (scope.kind) {
    case "all":
      return "/";
    case "unread":
      return "/unread";
    case "starred":
      return "/starred";
    case "folder":
      return `/folders/${enc(scope.slug)}`;
    case "feed":
      return `/feeds/${enc(scope.slug)}`;
  }
}

export function articlePath(ref: ArticleRef): string {
  return `/feeds/${enc(ref.feed)}/${enc(ref.slug)}`;
}

export function filtersPath(feed: string): string {
  return `/filters/${enc(feed)}`;
}

export function sameScope(a: Scope, b: Scope): boolean {
  return scopePath(a) === scopePath(b);
}

interface LabelSource {
  feed(slug: string): { title: string } | undefined;
  folder(slug: string): { name: string } | undefined;
}

export function scopeLabel(scope: Scope, lookup?: LabelSource): string {
  switch (scope.kind) {
    case "all":
      return "All articles";
    case "unread":
      return "Unread";
    case "starred":
      return "Starred";
    case "folder":
      return lookup?.folder(scope.slug)?.name ?? "Folder";
    case "feed":
      return lookup?.feed(scope.slug)?.title ?? "Feed";
  }
}

/** The selector members that the list and mark-read routes take for a scope. */
export function scopeParams(scope: Scope): { feed?: string; folder?: string; starred?: true } {
  switch (scope.kind) {
    case "folder":
      return { folder: scope.slug };
    case "feed":
      return { feed: scope.slug };
    case "starred":
      return { starred: true };
    default:
      return {};
  }
}

export function unreadOnlyFor(scope: Scope, preference: boolean): boolean {
  if (scope.kind === "unread") return true;
  if (scope.kind === "starred") return false;
  return preference;
}
