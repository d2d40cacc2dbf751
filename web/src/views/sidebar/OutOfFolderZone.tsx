import { FolderInputIcon } from "lucide-react";
import { cn } from "@/lib/cn";
import { dropHandlers, type DragState } from "./dragState";

/** Shown while a feed is dragged: dropping here takes it out of its folder. */
export function OutOfFolderZone({ drag }: { drag: DragState }) {
  const over = drag.over === "uncategorized";
  return (
    <li
      className={cn(
        "mt-2 flex items-center gap-2 rounded-md border border-dashed px-3 py-2.5 text-xs text-muted-foreground transition-colors",
        over ? "border-signal bg-signal/8" : "border-faint/60",
      )}
      {...dropHandlers(drag, { kind: "uncategorized" })}
    >
      <FolderInputIcon className="size-4 shrink-0" />
      Drop here to take it out of its folder
    </li>
  );
}
