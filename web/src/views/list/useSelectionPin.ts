import { useEffect, useRef, type RefObject } from "react";

/**
 * Keeps the selected row where it stands in `scroller` while the rows above it come and go
 * (new articles arriving, read ones folding away). The browser's own scroll anchoring does not
 * act at the top of a list, and it may anchor on a row that is itself leaving. The row is held
 * only while it is in view; once the reader scrolls it away, it is left be.
 */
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
    record();
    box.addEventListener("scroll", record, { passive: true });
    const observer = new ResizeObserver(restore);
    observer.observe(inner);
    return () => {
      box.removeEventListener("scroll", record);
      observer.disconnect();
    };
    // Measured again whenever the selection changes, once it has been brought to view.
  }, [scroller, content, selection]);
}
