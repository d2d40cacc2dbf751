// Rectangles of pending rows, so that the real row can slide in from the placeholder's place.
import type { SettledSlugs } from "@/lib/settledSlugs";

export interface RowSlide {
  record(pendingSlug: string, rect: DOMRect): void;
  /** The placeholder's last rectangle for a real feed that replaced it, taken once. */
  take(realSlug: string): DOMRect | undefined;
}

export function createRowSlide(settled: SettledSlugs): RowSlide {
  const rects = new Map<string, DOMRect>();
  return {
    record: (slug, rect) => void rects.set(slug, rect),
    take(realSlug) {
      const placeholder = settled.snapshot().get(realSlug);
      if (placeholder === undefined) return undefined;
      const rect = rects.get(placeholder);
      rects.delete(placeholder);
      return rect;
    },
  };
}
