// Which key press runs which binding of a view.

export type KeyBindings = Partial<Record<string, () => void>>;

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
}

const EDITABLE_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);
const CONTENT_EDITABLE = '[contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';

export function isEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (EDITABLE_TAGS.has(el.tagName) || el.isContentEditable === true) return true;
  return typeof el.closest === "function" && el.closest(CONTENT_EDITABLE) !== null;
}

/** The binding for a key press, or null when the press is not the view's. */
export function bindingFor(press: KeyPress, bindings: KeyBindings): (() => void) | null {
  if (press.metaKey || press.ctrlKey || press.altKey) return null;
  if (isEditable(press.target)) return null;
  return bindings[press.key] ?? null;
}

/** Command or Control with b toggles the sidebar anywhere. */
export function isSidebarToggle(press: Pick<KeyPress, "key" | "metaKey" | "ctrlKey">): boolean {
  return press.key === "b" && (press.metaKey || press.ctrlKey);
}
