import { CircleCheckIcon, CircleIcon, ExternalLinkIcon, StarIcon } from "lucide-react";
import { IconButton } from "@/components/IconButton";
import { external, webHref } from "@/lib/links";
import { formatNumber } from "@/lib/format";
import { cn } from "@/lib/cn";
import type { Item } from "@/lib/types";

export function ReaderToolbar({
  article,
  words,
  onToggleStar,
  onToggleRead,
}: {
  article: Item;
  words: number;
  onToggleStar(): void;
  onToggleRead(): void;
}) {
  const starred = article.starred_at !== null;
  const read = article.read_at !== null;
  const original = webHref(article.url);
  return (
    <>
      <span className="hidden items-center gap-3 md:flex">
        <span className="text-[13px] whitespace-nowrap text-muted-foreground tabular-nums">{formatNumber(words)} words</span>
        <span aria-hidden className="h-4 w-px bg-border" />
      </span>
      <IconButton label={starred ? "Unstar" : "Star"} keyHint="S" pressed={starred} onClick={onToggleStar}>
        <StarIcon className={cn(starred && "fill-current")} />
      </IconButton>
      <IconButton label={read ? "Mark as unread" : "Mark as read"} keyHint="M" onClick={onToggleRead}>
        {read ? <CircleIcon /> : <CircleCheckIcon />}
      </IconButton>
      {original && (
        <IconButton label="Open original" keyHint="V" asChild>
          <a href={original} {...external}>
            <ExternalLinkIcon />
          </a>
        </IconButton>
      )}
    </>
  );
}
