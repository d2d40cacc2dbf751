import { useEffect, useRef, type RefObject } from "react";

/** A 1 px marker after the last row; coming within 400 px of view fetches the next page. */
export function PagingMarker({ root, onVisible }: { root: RefObject<HTMLElement | null>; onVisible(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const callback = useRef(onVisible);
  callback.current = onVisible;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) callback.current();
      },
      { root: root.current, rootMargin: "400px 0px" },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [root]);
  return <div ref={ref} aria-hidden className="h-px" />;
}
