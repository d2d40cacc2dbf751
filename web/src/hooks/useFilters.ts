import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import type { Filters } from "@/lib/types";
import { toastError } from "@/lib/toastError";

export function useFilters(feed: string) {
  return useQuery({ queryKey: queryKeys.filters(feed), queryFn: () => apiClient.filters(feed) });
}

export function useSaveFilters(feed: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (filters: Filters) => apiClient.saveFilters(feed, filters),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.filters(feed) }),
    onError: toastError,
  });
}
