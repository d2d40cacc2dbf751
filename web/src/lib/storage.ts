// Values kept in the browser's local storage as JSON.

const PREFIX = "larkspindle";
const VERSION = "v1";

export function storageKey(name: string): string {
  return `${PREFIX}:${VERSION}:${name}`;
}

function sameType(value: unknown, fallback: unknown): boolean {
  if (Array.isArray(fallback)) return Array.isArray(value);
  return value !== null && !Array.isArray(value) && typeof value === typeof fallback;
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The stored value, or the fallback when it is missing, unreadable or of another type. */
export function readStored<T>(name: string, fallback: T, storage = browserStorage()): T {
  try {
    const text = storage?.getItem(storageKey(name));
    if (text == null) return fallback;
    const value: unknown = JSON.parse(text);
    return sameType(value, fallback) ? (value as T) : fallback;
  } catch {
    return fallback;
  }
}

export function writeStored(name: string, value: unknown, storage = browserStorage()): void {
  try {
    storage?.setItem(storageKey(name), JSON.stringify(value));
  } catch {
    // A full or blocked storage keeps the value for this page only.
  }
}

export const SIDEBAR_COOKIE = "sidebar_state";
const SIDEBAR_COOKIE_MAX_AGE = 60 * 60 * 24 * 7;

export function sidebarCookie(open: boolean): string {
  return `${SIDEBAR_COOKIE}=${open}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
}
