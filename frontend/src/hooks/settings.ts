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

export interface ToolPolicies {
  authz: agent.AuthzPolicy;
  access: agent.AccessPolicy;
}

// The authorization policy and the access policy, read and saved together.
export const loadToolPolicies = async (): Promise<ToolPolicies> => {
  const [authz, access] = await Promise.all([agent.getAuthzPolicy(), agent.getAccessPolicy()]);
  return { authz, access };
};

export const useToolPolicies = () => useQuery({ queryKey: keys.authzPolicy, queryFn: loadToolPolicies });

export function useToolPoliciesStored(): (value: ToolPolicies) => void {
  const queryClient = useQueryClient();
  return useCallback((value) => queryClient.setQueryData(keys.authzPolicy, value), [queryClient]);
}

export interface Directives {
  global: string;
  project: string;
  merged: string;
}

export const loadDirectives = async (root: string): Promise<Directives> => {
  const [global, project, merged] = await Promise.all([
    agent.getGlobalUserDirectives(),
    root ? agent.getProjectUserDirectives(root) : Promise.resolve(''),
    agent.getMergedUserDirectives(root),
  ]);
  return { global, project, merged };
};

export const useDirectives = (root: string) => useQuery({ queryKey: keys.directives(root), queryFn: () => loadDirectives(root) });

export function useDirectivesChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.directivesAll }), [queryClient]);
}

export const useSkills = (root: string) =>
  useQuery({ queryKey: keys.skills(root), queryFn: () => agent.listSkills(root), enabled: root !== '' });

export const useUserCommandList = () => useQuery({ queryKey: keys.userCommands, queryFn: agent.listUserCommands });

export function useCustomisationsChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(async () => {
    await Promise.all([
      queryClient.invalidateQueries({ queryKey: keys.skillsAll }),
      queryClient.invalidateQueries({ queryKey: keys.userCommands }),
    ]);
  }, [queryClient]);
}

export const usePermissionRules = () => useQuery({ queryKey: keys.permissionRules, queryFn: agent.getPermissionRules });

export function usePermissionRulesStored(): (rules: agent.PermissionRule[]) => void {
  const queryClient = useQueryClient();
  return useCallback((rules) => queryClient.setQueryData(keys.permissionRules, rules), [queryClient]);
}
