import type { ReactNode } from "react";

/** One section of the settings page, under a rule. */
export function Section({ children }: { children: ReactNode }) {
  return <section className="mt-10 max-w-128 border-t pt-8">{children}</section>;
}

export function Indented({ children }: { children: ReactNode }) {
  return <div className="mt-5 flex flex-col gap-3 border-l-2 pl-4">{children}</div>;
}
