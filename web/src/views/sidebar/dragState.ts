import type { DragEvent } from "react";
import { accepts, targetName, type Dragged, type DropTarget } from "@/lib/dnd";

export interface DragState {
  dragged: Dragged | null;
  over: string | null;
  start(dragged: Dragged, label: string, event: DragEvent): void;
  end(): void;
  setOver(name: string | null): void;
  drop(target: DropTarget): void;
}

/** Handlers that make an element a drop target that accepts only what it should. */
export function dropHandlers(drag: DragState, target: DropTarget) {
  const name = targetName(target);
  return {
    onDragOver(event: DragEvent) {
      if (!drag.dragged || !accepts(drag.dragged, target)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "move";
      if (drag.over !== name) drag.setOver(name);
    },
    onDragLeave(event: DragEvent) {
      if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
      if (drag.over === name) drag.setOver(null);
    },
    onDrop(event: DragEvent) {
      if (!drag.dragged || !accepts(drag.dragged, target)) return;
      event.preventDefault();
      drag.drop(target);
    },
  };
}
