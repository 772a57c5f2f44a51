import { useEffect } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { agentHas, listLiveSessions } from '../services/agent';
import { on } from '../runtime';
import { keys } from './queryClient';

// Without live sessions in the agent service there is nothing to list.
const LIVE_BOUND = agentHas('ListLiveSessions');

// What a session reports as it runs, gets a title and ends: each changes the live list and the
// saved history (a session that ends is written to it), so every list of either loads again.
export const SESSION_EVENTS = ['diag:status', 'diag:title', 'diag:error', 'diag:end'];

export function useLiveSessionList(active: boolean) {
  const queryClient = useQueryClient();
  const query = useQuery({ queryKey: keys.liveSessions, queryFn: listLiveSessions, enabled: active && LIVE_BOUND });
  const { refetch } = query;

  useEffect(() => {
    if (!active) {
      queryClient.removeQueries({ queryKey: keys.liveSessions });
      return;
    }
    const offs = SESSION_EVENTS.map((name) =>
      on(name, () => {
        void refetch();
        void queryClient.invalidateQueries({ queryKey: keys.history });
      }),
    );
    return () => offs.forEach((off) => off());
  }, [active, queryClient, refetch]);

  return query;
}
