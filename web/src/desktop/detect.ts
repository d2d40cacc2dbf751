// The desktop window announces itself through globals that its start-up script sets.

/** The page interface that the desktop shell puts on the window before the page's scripts run. */
export interface DesktopBridge {
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emit(event: string, payload?: unknown): void;
  getVersion(): Promise<string>;
}

declare global {
  interface Window {
    __LARKSPINDLE_BRIDGE__?: DesktopBridge;
    __LARKSPINDLE_TRAFFIC_LIGHTS__?: boolean;
  }
}

/** Read once at start: the page runs inside the desktop window. */
export const inDesktopWindow: boolean =
  typeof window !== "undefined" && typeof window.__LARKSPINDLE_BRIDGE__ === "object" && window.__LARKSPINDLE_BRIDGE__ !== null;

/** The attribute name that makes an element a drag region of the desktop window. */
export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/** Props that mark an element as a drag region, inside the desktop window only. */
export const dragRegion: Record<string, string> = inDesktopWindow ? { [DRAG_REGION_ATTRIBUTE]: "" } : {};

export function markTrafficLights(): void {
  if (typeof window !== "undefined" && window.__LARKSPINDLE_TRAFFIC_LIGHTS__) {
    document.documentElement.setAttribute("data-traffic-lights", "");
  }
}
