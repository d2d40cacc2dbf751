import { useEffect } from "react";

export function documentTitle(label: string, totalUnread: number): string {
  const title = `${label} — larkspindle`;
  return totalUnread > 0 ? `(${totalUnread}) ${title}` : title;
}

export function useDocumentTitle(label: string, totalUnread: number | undefined): void {
  useEffect(() => {
    document.title = documentTitle(label, totalUnread ?? 0);
  }, [label, totalUnread]);
}
