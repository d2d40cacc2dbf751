import { ArrowUpRightIcon } from "lucide-react";
import { useLayoutEffect, useRef, type MouseEvent } from "react";
import { SiteIcon } from "@/components/SiteIcon";
import { longDate, readingTime } from "@/lib/format";
import { external, webHost, webHref } from "@/lib/links";
import { isModifiedClick } from "@/lib/router";
import { scopePath } from "@/lib/scope";
import type { Item } from "@/lib/types";

/** The article column: title, byline, the sanitised content and the link to the original. */
export function ArticleBody({
  article,
  siteUrl,
  words,
  onOpenFeed,
}: {
  article: Item;
  siteUrl: string | null | undefined;
  words: number;
  onOpenFeed(): void;
}) {
  const content = useRef<HTMLDivElement>(null);
  const original = webHref(article.url);
  const time = readingTime(words);

  // The content comes sanitised from the server; its links open outside the page. Its code blocks
  // and tables scroll sideways in their own boxes, never the reader, and take the focus so that
  // the keyboard can scroll them.
  useLayoutEffect(() => {
    for (const a of content.current?.querySelectorAll("a[href]") ?? []) {
      a.setAttribute("target", external.target);
      a.setAttribute("rel", external.rel);
    }
    for (const pre of content.current?.querySelectorAll("pre") ?? []) pre.tabIndex = 0;
    for (const table of content.current?.querySelectorAll("table") ?? []) {
      if (table.parentElement?.classList.contains("table-scroll")) continue;
      const box = document.createElement("div");
      box.className = "table-scroll";
      box.tabIndex = 0;
      table.replaceWith(box);
      box.append(table);
    }
  }, [article.content_html]);

  const feedHref = scopePath({ kind: "feed", slug: article.feed_slug });
  const onFeedClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (isModifiedClick(e)) return;
    e.preventDefault();
    onOpenFeed();
  };

  const byline = [
    article.author,
    longDate(article.published_at) || null,
    time,
  ].filter((part): part is string => Boolean(part));

  return (
    <article className="mx-auto max-w-170 px-5 pt-10 pb-30 md:px-8 md:pt-18">
      <h1 dir="auto" className="text-[28px] leading-[1.12] font-semibold tracking-[-0.028em] text-balance break-words md:text-[36px]">
        {article.title ?? "Untitled"}
      </h1>
      <p className="mt-4 flex flex-wrap items-center gap-x-2 gap-y-1 text-[13.5px] text-muted-foreground">
        <a href={feedHref} onClick={onFeedClick} className="inline-flex items-center gap-1.5 font-medium hover:text-foreground">
          <SiteIcon siteUrl={siteUrl} />
          {article.feed_title}
        </a>
        {byline.map((part) => (
          <span key={part} className="inline-flex items-center gap-2">
            <span aria-hidden className="text-faint">
              ·
            </span>
            {part}
          </span>
        ))}
      </p>
      <div className="mt-10">
        {article.content_html ? (
          <div ref={content} dir="auto" className="reading" dangerouslySetInnerHTML={{ __html: article.content_html }} />
        ) : (
          <p className="text-muted-foreground">This feed only publishes a link for this article.</p>
        )}
      </div>
      {original && (
        <p className="mt-12">
          <a
            href={original}
            {...external}
            className="inline-flex items-center gap-1 border-b border-border pb-0.5 text-sm text-muted-foreground transition-colors hover:border-foreground hover:text-foreground"
          >
            Read on {webHost(original)}
            <ArrowUpRightIcon className="size-3.5" />
          </a>
        </p>
      )}
    </article>
  );
}
