import { useEffect, useState } from "react";

const NARROW_QUERY = "(max-width: 767px)";
const isNarrow = () => window.innerWidth < 768;

/** True while the viewport is narrower than 768 px: the sidebar becomes a drawer. */
export function useIsNarrow(): boolean {
  const [narrow, setNarrow] = useState(isNarrow);
  useEffect(() => {
    const media = window.matchMedia(NARROW_QUERY);
    const onChange = () => setNarrow(isNarrow());
    media.addEventListener("change", onChange);
    onChange();
    return () => media.removeEventListener("change", onChange);
  }, []);
  return narrow;
}
