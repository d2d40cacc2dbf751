import { useEffect, useRef } from "react";

/**
 * A compact field for a new name. Enter or losing the focus ends it with the trimmed text,
 * Escape without a value; only the first ending counts.
 */
export function InlineNameField({
  label,
  initial,
  onEnd,
  indent,
}: {
  label: string;
  initial: string;
  onEnd(value: string | null): void;
  indent?: boolean;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  const end = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    onEnd(value);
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
            end(e.currentTarget.value.trim());
          } else if (e.key === "Escape") {
            e.preventDefault();
            end(null);
          }
        }}
        onBlur={(e) => end(e.currentTarget.value.trim())}
      />
    </div>
  );
}
