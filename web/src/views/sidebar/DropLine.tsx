/** The line that shows where a dragged row will land. */
export function DropLine() {
  return <span aria-hidden className="pointer-events-none absolute inset-x-2 -top-px h-0.5 rounded-full bg-signal" />;
}
