import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

export const fieldClass =
  "rounded-md border border-input bg-transparent shadow-xs outline-none transition-[color,box-shadow] placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50";

export function Input({ className, type, ...props }: ComponentProps<"input">) {
  return (
    <input
      type={type ?? "text"}
      className={cn(fieldClass, "h-9 w-full min-w-0 px-3 py-1 text-base md:text-sm", className)}
      {...props}
    />
  );
}

export function Textarea({ className, ...props }: ComponentProps<"textarea">) {
  return <textarea className={cn(fieldClass, "field-sizing-content min-h-16 w-full px-3 py-2", className)} {...props} />;
}
