import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as projects from '../services/projects';
import { listSessions } from '../services/history';
import { listModelModes } from '../services/account';
import { keys } from './queryClient';

// A project's last timeline events and tool executions, as its workspace shows them.
export const TIMELINE_LIMIT = 20;
export const FILES_LIMIT = 100;

export const useProjects = () => useQuery({ queryKey: keys.projects, queryFn: projects.listProjects });

export const useProject = (id: string) =>
  useQuery({ queryKey: keys.project(id), queryFn: () => projects.getProject(id), enabled: id !== '' });

export const useWorkspaceConfig = (id: string) =>
  useQuery({ queryKey: keys.workspace(id), queryFn: () => projects.getWorkspaceConfig(id), enabled: id !== '' });

export const useTimeline = (id: string) =>
  useQuery({
    queryKey: keys.timeline(id, TIMELINE_LIMIT),
    queryFn: () => projects.listTimelineEvents(id, TIMELINE_LIMIT),
    enabled: id !== '',
  });

export const useToolExecutions = (id: string, enabled: boolean) =>
  useQuery({
    queryKey: keys.toolExecutions(id, FILES_LIMIT),
    queryFn: () => projects.listToolExecutions(id, FILES_LIMIT),
    enabled: enabled && id !== '',
  });

export interface ProjectActivity {
  sessions: number;
  lastDiagnosedAt: number;
}

// A project's saved-session count and its newest session's start, from a one-row listing.
export const useProjectActivity = (root: string) =>
  useQuery({
    queryKey: keys.projectActivity(root),
    queryFn: async (): Promise<ProjectActivity> => {
      const page = await listSessions(1, 1, root);
      return { sessions: page.totalItems, lastDiagnosedAt: page.items[0]?.createdAt ?? 0 };
    },
    enabled: root !== '',
  });

export const useModelModes = () =>
  useQuery({ queryKey: keys.modelModes, queryFn: listModelModes, staleTime: 300_000 });

// After a change to projects or their rules every view of them loads again.
export function useProjectsChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.projects }), [queryClient]);
}
