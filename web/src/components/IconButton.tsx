import type { ComponentProps, ReactNode } from "react";
import { Button, type ButtonSize } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";

interface IconButtonProps extends Omit<ComponentProps<"button">, "children"> {
  label: string;
  keyHint?: string | undefined;
  pressed?: boolean | undefined;
  size?: ButtonSize;
  asChild?: boolean;
  children: ReactNode;
}

/** A ghost icon button with an accessible label and a tooltip that shows it with its key. */
export function IconButton({ label, keyHint, pressed, size = "icon-sm", children, ...props }: IconButtonProps) {
  return (
    <Tooltip label={label} keyHint={keyHint}>
      <Button variant="ghost" size={size} aria-label={label} aria-pressed={pressed} {...props}>
        {children}
      </Button>
    </Tooltip>
  );
}
