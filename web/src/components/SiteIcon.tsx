import { RssIcon } from "lucide-react";
import { memo, useState } from "react";
import { cn } from "@/lib/cn";
import { faviconUrl } from "@/lib/links";

/** The site's favicon, or the generic feed icon when there is none or it fails to load. */
export const SiteIcon = memo(function SiteIcon({ siteUrl, className }: { siteUrl: string | null | undefined; className?: string }) {
  const src = faviconUrl(siteUrl);
  const [failed, setFailed] = useState<string | null>(null);
  if (!src || failed === src) return <RssIcon className={cn("size-4 shrink-0 text-muted-foreground", className)} />;
  return (
    <img
      src={src}
      alt=""
      loading="lazy"
      className={cn("size-4 shrink-0 rounded-[3px] object-cover", className)}
      onError={() => setFailed(src)}
    />
  );
});
