import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import { toastError } from "@/lib/toastError";
import type { Settings, SyncStatus } from "@/lib/types";
import { useSyncStatus } from "./useSync";

export function useSettings() {
  return useQuery({ queryKey: queryKeys.settings, queryFn: apiClient.settings });
}

export function useSettingsActions() {
  const client = useQueryClient();
  const options = {
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.settings }),
    onError: toastError,
  };
  return {
    saveApiKey: useMutation({ mutationFn: apiClient.saveApiKey, ...options }),
    removeApiKey: useMutation({ mutationFn: apiClient.removeApiKey, ...options }),
    setAi: useMutation({ mutationFn: apiClient.setAi, ...options }),
  };
}

/**
 * Whether a feed's filters are applied; undefined while that is not known. Signed in to Sync,
 * the service filters in the cloud; otherwise this device does, while AI is on with a key that
 * the service still accepts.
 */
export function aiFiltersActive(settings: Settings | undefined, sync: SyncStatus | undefined): boolean | undefined {
  if (!settings || !sync) return undefined;
  if (sync.email) return sync.access ? sync.access.aiFilters === "on" : undefined;
  return settings.ai_enabled && settings.api_key !== null && !settings.api_key.refused;
}

export function useAiFiltersActive(): boolean | undefined {
  const { data: settings } = useSettings();
  const { data: sync } = useSyncStatus();
  return aiFiltersActive(settings, sync);
}
