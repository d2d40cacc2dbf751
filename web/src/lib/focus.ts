// Where the focus goes back to once a dialog that a control opened has closed.

/**
 * The control to give the focus back to for `el`, the element that had it when a dialog was
 * asked for: a menu item's menu closes with the dialog's opening, so its trigger stands in.
 */
export function focusReturnTarget(el: Element | null): HTMLElement | null {
  if (!(el instanceof HTMLElement) || el === document.body) return null;
  const menu = el.closest<HTMLElement>('[role="menu"]');
  if (!menu) return el;
  return menu.id ? document.querySelector<HTMLElement>(`[aria-controls="${CSS.escape(menu.id)}"]`) : null;
}

/** Focuses `el` when it is still in the document; says whether it did. */
export function focusIfPresent(el: HTMLElement | null | undefined): boolean {
  if (!el?.isConnected) return false;
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}
