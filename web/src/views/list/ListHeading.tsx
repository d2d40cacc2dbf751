import { ArrowUpRightIcon } from "lucide-react";
import { formatNumber, plural } from "@/lib/format";
import { external, webHost, webHref } from "@/lib/links";
import type { Lookup } from "@/lib/pending";
import type { Scope } from "@/lib/scope";
import type { SidebarView } from "@/lib/types";

function Facts({ scope, sidebar, lookup }: { scope: Scope; sidebar: SidebarView | undefined; lookup: Lookup }) {
  if (!sidebar) return null;
  switch (scope.kind) {
    case "all":
    case "unread":
      return <>{formatNumber(sidebar.total_unread)} unread</>;
    case "starred":
      return null;
    case "folder": {
      const folder = lookup.folder(scope.slug);
      if (!folder) return null;
      const n = folder.feeds.length;
      return (
        <>
          {formatNumber(folder.unread)} unread in {formatNumber(n)} {plural(n, "feed", "feeds")}
        </>
      );
    }
    case "feed": {
      const feed = lookup.feed(scope.slug);
      if (!feed || feed.pending) return null;
      const site = webHref(feed.site_url);
      return (
        <>
          {formatNumber(feed.unread)} unread
          {site && (
            <>
              <span aria-hidden> · </span>
              <a href={site} {...external} className="inline-flex items-center gap-0.5 hover:text-foreground">
                {webHost(site)}
                <ArrowUpRightIcon className="size-3.5" />
              </a>
            </>
          )}
        </>
      );
    }
  }
}

/** The list's title, a line of facts and, for a feed that fails, a notice. */
export function ListHeading({
  label,
  scope,
  sidebar,
  lookup,
}: {
  label: string;
  scope: Scope;
  sidebar: SidebarView | undefined;
  lookup: Lookup;
}) {
  const error = scope.kind === "feed" ? lookup.feed(scope.slug)?.last_error : null;
  return (
    <div className="mb-6">
      <h1 className="text-[30px] leading-tight font-semibold tracking-[-0.022em] break-words">{label}</h1>
      <p className="mt-1 min-h-5 text-[13px] text-muted-foreground">
        <Facts scope={scope} sidebar={sidebar} lookup={lookup} />
      </p>
      {error && (
        <p className="mt-4 rounded-lg bg-warning-soft px-3.5 py-2.5 text-[13px] text-warning">
          This feed isn't updating: {error}. larkspindle keeps retrying on its own.
        </p>
      )}
    </div>
  );
}
