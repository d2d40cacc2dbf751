import { useQuery } from "@tanstack/react-query";
import { inDesktopWindow } from "@/desktop/detect";
import { queryKeys } from "@/lib/queryKeys";

/** The desktop application's version; undefined in a browser. */
export function useAppVersion(): string | undefined {
  const { data } = useQuery({
    queryKey: queryKeys.appVersion,
    queryFn: async () => (await import("@/desktop/app")).getVersion(),
    enabled: inDesktopWindow,
    staleTime: Infinity,
  });
  return data;
}
