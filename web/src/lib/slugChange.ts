// Where the page goes after a rename changed a feed's or folder's slug.
import type { Route } from "./route";
import { articlePath, sameScope, scopePath, type Scope } from "./scope";

export interface SlugChangeTarget {
  path: string;
  state?: { listPath: string };
}

/** The location that replaces the current one, or null when nothing changes. */
export function slugChangeTarget(
  route: Route,
  current: Scope,
  oldScope: Scope,
  newScope: Scope,
): SlugChangeTarget | null {
  const onOld = sameScope(current, oldScope);
  const listPath = scopePath(onOld ? newScope : current);
  if (route.kind === "list" && route.article) {
    let feed = route.article.feed;
    if (oldScope.kind === "feed" && newScope.kind === "feed" && oldScope.slug === feed) feed = newScope.slug;
    return { path: articlePath({ feed, slug: route.article.slug }), state: { listPath } };
  }
  if (onOld && route.kind !== "settings") return { path: listPath };
  return null;
}
