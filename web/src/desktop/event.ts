// Events between the page and the desktop shell; loaded only inside the desktop window.

function bridge() {
  const b = window.__LARKSPINDLE_BRIDGE__;
  if (!b) throw new Error("not inside the desktop window");
  return b;
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return Promise.resolve(bridge().listen(event, handler));
}

export function emit(event: string, payload?: unknown): void {
  bridge().emit(event, payload);
}
