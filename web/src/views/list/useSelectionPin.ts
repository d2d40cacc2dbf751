import { useEffect, useRef, type RefObject } from "react";

/**
 * Keeps the selected row where it stands in `scroller` while the rows above it come and go
 * (new articles arriving, read ones folding away). The browser's own scroll anchoring does not
 * act at the top of a list, and it may anchor on a row that is itself leaving. The row is held
 * only while it is in view; once the reader scrolls it away, it is left be. Only the reader's own
 * scrolling moves the pin: the page's and the browser's adjustments do not.
 */
// How long after the reader's own input a scroll counts as theirs (smooth scrolling included).
const USER_SCROLL_MS = 1_000;

export function useSelectionPin(
  scroller: RefObject<HTMLElement | null>,
  content: RefObject<HTMLElement | null>,
  selection: string | null,
) {
  const pinned = useRef<{ key: string; top: number } | null>(null);
  const selected = useRef(selection);
  selected.current = selection;

  useEffect(() => {
    const box = scroller.current;
    const inner = content.current;
    if (!box || !inner) return;
    const rowOf = (key: string) => box.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"]`);
    const topOf = (row: HTMLElement) => row.getBoundingClientRect().top - box.getBoundingClientRect().top;
    const record = () => {
      const key = selected.current;
      const row = key === null ? null : rowOf(key);
      if (key === null || !row) return void (pinned.current = null);
      const top = topOf(row);
      pinned.current = top + row.offsetHeight > 0 && top < box.clientHeight ? { key, top } : null;
    };
    const restore = () => {
      const pin = pinned.current;
      const row = pin && rowOf(pin.key);
      if (!pin || !row) return;
      const shift = topOf(row) - pin.top;
      if (Math.abs(shift) >= 1) box.scrollTop += shift;
    };
    let userAt = -Infinity;
    const byUser = () => void (userAt = performance.now());
    const scrolled = () => {
      if (performance.now() - userAt < USER_SCROLL_MS) record();
    };
    record();
    const inputs = ["wheel", "touchmove", "pointerdown", "keydown"] as const;
    for (const type of inputs) box.addEventListener(type, byUser, { passive: true });
    box.addEventListener("scroll", scrolled, { passive: true });
    const observer = new ResizeObserver(restore);
    observer.observe(inner);
    return () => {
      for (const type of inputs) box.removeEventListener(type, byUser);
      box.removeEventListener("scroll", scrolled);
      observer.disconnect();
    };
    // Measured again whenever the selection changes, once it has been brought to view.
  }, [scroller, content, selection]);
}
