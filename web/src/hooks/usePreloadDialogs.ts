import { useEffect } from "react";

/** Starts loading the dialog files at the first idle time after mount; the outcome is ignored. */
export function usePreloadDialogs(loaders: readonly (() => Promise<unknown>)[]): void {
  useEffect(() => {
    const load = () => {
      for (const l of loaders) l().catch(() => {});
    };
    if (typeof window.requestIdleCallback === "function") {
      const id = window.requestIdleCallback(load);
      return () => window.cancelIdleCallback(id);
    }
    const id = setTimeout(load, 1000);
    return () => clearTimeout(id);
    // Once per page: the loaders are module constants.
  }, []);
}
