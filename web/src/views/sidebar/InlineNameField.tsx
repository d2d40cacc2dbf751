import { useEffect, useRef } from "react";

/**
 * A compact field for a new name. Enter or losing the focus ends it with the trimmed text,
 * Escape without a value; only the first ending counts. `byKey` says it ended by Enter or
 * Escape, so that the focus it leaves behind is the caller's to place.
 */
export function InlineNameField({
  label,
  initial,
  onEnd,
  indent,
}: {
  label: string;
  initial: string;
  onEnd(value: string | null, byKey: boolean): void;
  indent?: boolean;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  const end = (value: string | null, byKey: boolean) => {
    if (ended.current) return;
    ended.current = true;
    onEnd(value, byKey);
  };
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <div className={indent ? "py-0.5 pr-1 pl-5" : "px-1 py-0.5"}>
      <input
        ref={ref}
        defaultValue={initial}
        aria-label={label}
        placeholder={label}
        autoComplete="off"
        spellCheck={false}
        className="h-7 w-full rounded-md border border-signal bg-background px-2 text-sm outline-none placeholder:text-muted-foreground focus-visible:ring-[3px] focus-visible:ring-signal/30"
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            end(e.currentTarget.value.trim(), true);
          } else if (e.key === "Escape") {
            e.preventDefault();
            end(null, true);
          }
        }}
        onBlur={(e) => end(e.currentTarget.value.trim(), false)}
      />
    </div>
  );
}
