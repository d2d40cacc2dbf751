// The desktop application's version; loaded only inside the desktop window.

export async function getVersion(): Promise<string> {
  const b = window.__LARKSPINDLE_BRIDGE__;
  if (!b) throw new Error("not inside the desktop window");
  return await b.getVersion();
}
