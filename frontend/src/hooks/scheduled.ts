import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as scheduled from '../services/scheduled';
import { keys } from './queryClient';

// The runs of a task that its history shows.
export const RUN_HISTORY_SIZE = 20;

export const useScheduledTasks = () => useQuery({ queryKey: keys.scheduledTasks, queryFn: scheduled.listTasks });

export const useScheduledRuns = (taskId: string) =>
  useQuery({
    queryKey: keys.scheduledRuns(taskId),
    queryFn: () => scheduled.listRuns(taskId, 1, RUN_HISTORY_SIZE),
    enabled: taskId !== '',
  });

export function useScheduledChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.scheduled }), [queryClient]);
}
