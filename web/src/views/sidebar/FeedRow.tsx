import { CircleAlertIcon, RssIcon } from "lucide-react";
import { useReducedMotion } from "motion/react";
import { memo, useLayoutEffect, useRef } from "react";
import { SiteIcon } from "@/components/SiteIcon";
import { SidebarMenuBadge, SidebarMenuButton, SidebarMenuItem } from "@/components/ui/sidebar";
import { cn } from "@/lib/cn";
import type { SidebarFeedView } from "@/lib/types";
import { dropHandlers, type DragState } from "./dragState";
import { DropLine } from "./DropLine";
import { InlineNameField } from "./InlineNameField";
import { RowMenu, type RowMenuActions } from "./RowMenu";
import type { RowSlide } from "./rowSlide";

/** What a feed row asks of the sidebar, by the feed's slug; one stable object for every row. */
export interface FeedRowActions extends RowMenuActions {
  open(slug: string): void;
  rename(slug: string, value: string | null, byKey: boolean): void;
  filters(slug: string): void;
}

interface FeedRowProps {
  feed: SidebarFeedView;
  inFolder: boolean;
  active: boolean;
  renaming: boolean;
  showFilters: boolean;
  /** A dragged feed is over this row. */
  dropLine: boolean;
  /** The row takes the focus. */
  focused: boolean;
  drag: DragState;
  slide: RowSlide;
  actions: FeedRowActions;
}

export const FeedRow = memo(function FeedRow(props: FeedRowProps) {
  const { feed, inFolder, active, renaming, drag, slide, actions } = props;
  const ref = useRef<HTMLLIElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const reduceMotion = useReducedMotion();

  useLayoutEffect(() => {
    if (props.focused) button.current?.focus();
  }, [props.focused]);

  // A pending row remembers where it is; the real row that replaces it slides in from there.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (feed.pending) slide.record(feed.slug, el.getBoundingClientRect());
  });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || feed.pending) return;
    const from = slide.take(feed.slug);
    if (!from || reduceMotion) return;
    const to = el.getBoundingClientRect();
    const dx = from.left - to.left;
    const dy = from.top - to.top;
    if (dx === 0 && dy === 0) return;
    el.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "none" }], {
      duration: 350,
      easing: "cubic-bezier(0.25, 0.1, 0.25, 1)",
    });
    // Only on the row's first layout.
  }, []);

  if (renaming) {
    return (
      <li>
        <InlineNameField label="Feed name" initial={feed.title} onEnd={(value, byKey) => actions.rename(feed.slug, value, byKey)} indent={inFolder} />
      </li>
    );
  }

  if (feed.pending) {
    return (
      <SidebarMenuItem ref={ref} aria-busy="true" data-row={`feed:${feed.slug}`}>
        <SidebarMenuButton
          ref={button}
          isActive={active}
          onClick={() => actions.open(feed.slug)}
          className={cn("text-muted-foreground data-[active]:text-foreground", inFolder && "pl-6")}
        >
          <RssIcon className="text-muted-foreground" />
          <span>{feed.title}</span>
        </SidebarMenuButton>
      </SidebarMenuItem>
    );
  }

  const target = { kind: "feed", slug: feed.slug } as const;
  return (
    <SidebarMenuItem
      ref={ref}
      data-row={`feed:${feed.slug}`}
      draggable
      onDragStart={(e) => drag.start({ kind: "feed", slug: feed.slug }, feed.title, e)}
      onDragEnd={drag.end}
      {...dropHandlers(drag, target)}
    >
      {props.dropLine && <DropLine />}
      <SidebarMenuButton
        ref={button}
        isActive={active}
        onClick={() => actions.open(feed.slug)}
        className={cn(
          "text-muted-foreground hover:text-foreground data-[active]:text-foreground data-[active]:font-normal",
          inFolder && "pl-6",
        )}
      >
        <SiteIcon siteUrl={feed.site_url} />
        <span className="min-w-0 flex-1 truncate">{feed.title}</span>
        {feed.last_error && (
          <span role="img" aria-label={`Not updating: ${feed.last_error}`} className="mr-4 flex shrink-0 text-warning">
            <CircleAlertIcon className="size-3.5" />
          </span>
        )}
      </SidebarMenuButton>
      {feed.unread > 0 && <SidebarMenuBadge yields>{feed.unread}</SidebarMenuBadge>}
      <RowMenu slug={feed.slug} name={feed.title} kind="feed" showFilters={props.showFilters} actions={actions} />
    </SidebarMenuItem>
  );
});
