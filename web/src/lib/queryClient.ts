import { QueryCache, QueryClient } from "@tanstack/react-query";

/** The page's cache: answers stay fresh for 30 s; a failed fetch is tried once more after 1 s. */
export function createQueryClient(onQueryError: (error: unknown) => void): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({ onError: onQueryError }),
    defaultOptions: {
      queries: { staleTime: 30_000, retry: 1, retryDelay: 1000 },
      mutations: { retry: false },
    },
  });
}
