import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { queryKeys } from "@/lib/queryKeys";
import { readStored, writeStored } from "@/lib/storage";

export type StoredSetter<T> = (next: T | ((current: T) => T)) => void;

/** A browser-stored value; every view using the same name sees a change at once. */
export function useStoredValue<T>(name: string, fallback: T): [T, StoredSetter<T>] {
  const client = useQueryClient();
  const key = queryKeys.stored(name);
  const { data } = useQuery({
    queryKey: key,
    queryFn: () => readStored(name, fallback),
    initialData: () => readStored(name, fallback),
    enabled: false,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  const set = useCallback<StoredSetter<T>>(
    (next) => {
      const current = client.getQueryData<T>(queryKeys.stored(name)) ?? fallback;
      const value = typeof next === "function" ? (next as (c: T) => T)(current) : next;
      client.setQueryData(queryKeys.stored(name), value);
      writeStored(name, value);
    },
    // The fallback is a constant of each call site.
    [client, name],
  );
  return [data ?? fallback, set];
}
