// A small router over the history API.
import { useSyncExternalStore } from "react";

export interface HistoryLocation {
  pathname: string;
  state: unknown;
}

const NAVIGATE_EVENT = "larkspindle:navigate";

function subscribe(listener: () => void): () => void {
  window.addEventListener("popstate", listener);
  window.addEventListener(NAVIGATE_EVENT, listener);
  return () => {
    window.removeEventListener("popstate", listener);
    window.removeEventListener(NAVIGATE_EVENT, listener);
  };
}

let cached: HistoryLocation | null = null;

function snapshot(): HistoryLocation {
  const pathname = window.location.pathname;
  const state: unknown = window.history.state;
  if (!cached || cached.pathname !== pathname || cached.state !== state) {
    cached = { pathname, state };
  }
  return cached;
}

export function useHistoryLocation(): HistoryLocation {
  return useSyncExternalStore(subscribe, snapshot);
}

export interface NavigateOptions {
  replace?: boolean;
  state?: unknown;
}

export function navigate(path: string, options: NavigateOptions = {}): void {
  const state = options.state ?? null;
  if (options.replace) window.history.replaceState(state, "", path);
  else window.history.pushState(state, "", path);
  window.dispatchEvent(new Event(NAVIGATE_EVENT));
}

/** True for a click that the browser should handle itself (new tab, window, download). */
export function isModifiedClick(event: {
  button: number;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}): boolean {
  return event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey;
}
