import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as agent from '../services/agent';
import * as storage from '../services/storage';
import * as routines from '../services/routines';
import { keys } from './queryClient';

export interface StoredRuntime {
  runtime: agent.ClientRuntime;
  overrides: agent.SessionOverrides;
}

// The client runtime settings and the session overrides, read and saved together.
export const loadRuntime = async (): Promise<StoredRuntime> => {
  const [runtime, overrides] = await Promise.all([agent.getClientRuntime(), agent.getSessionOverrides()]);
  return { runtime, overrides };
};

export const useRuntimeSettings = () => useQuery({ queryKey: keys.clientRuntime, queryFn: loadRuntime });

export function useRuntimeStored(): (value: StoredRuntime) => void {
  const queryClient = useQueryClient();
  return useCallback((value) => queryClient.setQueryData(keys.clientRuntime, value), [queryClient]);
}

export const useStorageStats = () =>
  useQuery({
    queryKey: keys.storageStats,
    queryFn: async () => ({ stats: await storage.getStats(), tables: await storage.getTableStats() }),
  });

// A database move or a cleared table touches every page's data: everything reads again.
export function useEverythingChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries(), [queryClient]);
}

export const useRoutines = (scope: string) =>
  useQuery({ queryKey: keys.routines(scope), queryFn: () => routines.listRoutines(scope) });

export function useRoutinesChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.routinesAll }), [queryClient]);
}
