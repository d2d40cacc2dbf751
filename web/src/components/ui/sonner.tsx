import { CircleCheckIcon, InfoIcon, LoaderCircleIcon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import { Toaster as Sonner } from "sonner";
import type { CSSProperties } from "react";

/** The toast area: bottom centre, dark, at most three at once. */
export function Toaster() {
  return (
    <Sonner
      className="dark toaster group"
      theme="dark"
      position="bottom-center"
      visibleToasts={3}
      duration={4000}
      icons={{
        success: <CircleCheckIcon className="size-4" />,
        info: <InfoIcon className="size-4" />,
        warning: <TriangleAlertIcon className="size-4" />,
        error: <OctagonXIcon className="size-4" />,
        loading: <LoaderCircleIcon className="size-4 animate-spin" />,
      }}
      style={
        {
          "--normal-bg": "var(--popover)",
          "--normal-text": "var(--popover-foreground)",
          "--normal-border": "var(--border)",
          "--border-radius": "var(--radius)",
          "--width": "356px",
        } as CSSProperties
      }
      toastOptions={{ style: { fontFamily: "var(--font-sans)" } }}
    />
  );
}
