// Which key press runs which binding of a view.

export type KeyBindings = Partial<Record<string, () => void>>;

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
  /** Set when a control has already acted on the press. */
  defaultPrevented?: boolean;
}

const EDITABLE_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);
const CONTENT_EDITABLE = '[contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';

export function isEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (EDITABLE_TAGS.has(el.tagName) || el.isContentEditable === true) return true;
  return typeof el.closest === "function" && el.closest(CONTENT_EDITABLE) !== null;
}

// Inside these every key is theirs: menus pick items by letter, dialogs own their keys.
const OWNS_EVERY_KEY = '[role="dialog"], [role="alertdialog"], [role="menu"], [role="menubar"], [role="listbox"]';
// Marks an element that belongs to the view, such as an article row, whose keys are the view's.
export const VIEW_KEYS_ATTRIBUTE = "data-view-keys";

const ACTIVATE = ["Enter", " "];
const ARROWS = ["ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "Home", "End"];

/** The keys that a focused control uses itself, so that they are not the view's. */
export function keysKeptBy(el: Element): ReadonlySet<string> {
  if (el.closest(`[${VIEW_KEYS_ATTRIBUTE}]`)) return new Set();
  const role = el.getAttribute("role");
  // Items of a group moved through by arrows (toggle groups, tabs) and pop-up triggers.
  if (
    role === "radio" ||
    role === "tab" ||
    role === "option" ||
    role === "combobox" ||
    el.hasAttribute("aria-haspopup")
  ) {
    return new Set([...ACTIVATE, ...ARROWS]);
  }
  const tag = el.tagName;
  if (tag === "BUTTON" || tag === "SUMMARY" || role === "button" || role === "switch" || role === "checkbox") {
    return new Set(ACTIVATE);
  }
  if ((tag === "A" && el.hasAttribute("href")) || role === "link") return new Set(["Enter"]);
  return new Set();
}

/** The binding for a key press, or null when the press is not the view's. */
export function bindingFor(press: KeyPress, bindings: KeyBindings): (() => void) | null {
  if (press.metaKey || press.ctrlKey || press.altKey) return null;
  if (press.defaultPrevented) return null;
  if (isEditable(press.target)) return null;
  const el = press.target as Element | null;
  if (el && typeof el.closest === "function") {
    if (el.closest(OWNS_EVERY_KEY)) return null;
    if (keysKeptBy(el).has(press.key)) return null;
  }
  return bindings[press.key] ?? null;
}

/** Command or Control with b toggles the sidebar anywhere. */
export function isSidebarToggle(press: Pick<KeyPress, "key" | "metaKey" | "ctrlKey">): boolean {
  return press.key === "b" && (press.metaKey || press.ctrlKey);
}
