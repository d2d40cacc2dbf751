import { useMutation, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import type { Scope } from "@/lib/scope";
import { toastError } from "@/lib/toastError";

/** Marks every article of a list read, up to the newest one the reader has seen. */
export function useMarkRead() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ scope, seenUntil }: { scope: Scope; seenUntil: string }) => apiClient.markRead(scope, seenUntil),
    onSuccess: () =>
      Promise.all([
        client.invalidateQueries({ queryKey: queryKeys.sidebar }),
        client.invalidateQueries({ queryKey: queryKeys.itemsAll }),
        client.invalidateQueries({ queryKey: queryKeys.itemAll }),
      ]),
    onError: toastError,
  });
}
