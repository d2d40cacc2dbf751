import { useEffect, useLayoutEffect, useRef } from "react";
import { bindingFor, type KeyBindings } from "@/lib/keys";

/** One key listener on the window while enabled; the latest drawn bindings always apply. */
export function useViewKeys(bindings: KeyBindings, enabled: boolean): void {
  const current = useRef(bindings);
  // Taken once drawn: a render in the background that is not on screen yet (the list's rows lag
  // its data) must not have the keys act on what it sees.
  useLayoutEffect(() => {
    current.current = bindings;
  });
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
