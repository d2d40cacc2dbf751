// Real slug → placeholder slug of subscriptions that have answered, for the sidebar's row slide.

export interface SettledSlugs {
  subscribe(listener: () => void): () => void;
  snapshot(): ReadonlyMap<string, string>;
  set(real: string, placeholder: string): void;
  /** Drops the entries whose placeholder is no longer among the running calls. */
  retain(placeholders: ReadonlySet<string>): void;
}

export function createSettledSlugs(): SettledSlugs {
  let map: ReadonlyMap<string, string> = new Map();
  const listeners = new Set<() => void>();
  const publish = (next: Map<string, string>) => {
    map = next;
    for (const l of listeners) l();
  };
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => map,
    set(real, placeholder) {
      publish(new Map(map).set(real, placeholder));
    },
    retain(placeholders) {
      const next = new Map([...map].filter(([, p]) => placeholders.has(p)));
      if (next.size !== map.size) publish(next);
    },
  };
}
