import { useEffect } from "react";
import { toast } from "sonner";
import { inDesktopWindow } from "@/desktop/detect";

const UPDATE_TOAST_ID = "app-update";

function versionOf(payload: unknown): string | null {
  if (payload && typeof payload === "object" && typeof (payload as { version?: unknown }).version === "string") {
    return (payload as { version: string }).version;
  }
  return null;
}

/** Inside the desktop window: offers a restart once the shell has installed an update. */
export function useDesktopUpdates(): void {
  useEffect(() => {
    if (!inDesktopWindow) return;
    let torn = false;
    let unlisten: (() => void) | undefined;
    void (async () => {
      const { listen, emit } = await import("@/desktop/event");
      const remove = await listen("update-ready", (payload) => {
        const version = versionOf(payload);
        if (version === null) return;
        toast(`larkspindle ${version} is ready`, {
          id: UPDATE_TOAST_ID,
          description: "Restart to start using it.",
          duration: Infinity,
          action: { label: "Restart", onClick: () => emit("restart-to-update") },
        });
      });
      if (torn) {
        remove();
        return;
      }
      unlisten = remove;
      // Listening comes first, so an update found before the page was ready is not lost.
      emit("page-ready");
    })().catch(() => {});
    return () => {
      torn = true;
      unlisten?.();
    };
  }, []);
}
