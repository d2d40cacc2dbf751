import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiClient } from "@/lib/api";
import { queryKeys } from "@/lib/queryKeys";
import { toastError } from "@/lib/toastError";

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
 * Whether a feed's filters are applied: undefined until the settings have answered. Filters run
 * on this device while AI is on with a key that the service still accepts.
 */
export function useAiFiltersActive(): boolean | undefined {
  const { data } = useSettings();
  if (!data) return undefined;
  return data.ai_enabled && data.api_key !== null && !data.api_key.refused;
}
