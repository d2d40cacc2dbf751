import { useEffect, useRef } from "react";
import { bindingFor, type KeyBindings } from "@/lib/keys";

/** One key listener on the window while enabled; the latest bindings always apply. */
export function useViewKeys(bindings: KeyBindings, enabled: boolean): void {
  const current = useRef(bindings);
  current.current = bindings;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (event: KeyboardEvent) => {
      const run = bindingFor(event, current.current);
      if (!run) return;
      event.preventDefault();
      run();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [enabled]);
}
