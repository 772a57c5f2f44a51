import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { agentHas, listLiveSessions, type LiveSessionHandle } from '../services/agent';
import { on } from '../runtime';
import { dropTemplateCache, listDiagnosisTemplates } from '../services/templates';
import { keys } from '../hooks/queryClient';
import { useAuth } from './auth';

interface LiveSessionsValue {
  sessions: LiveSessionHandle[];
  refresh(): Promise<void>;
}

const LiveSessionsContext = createContext<LiveSessionsValue | null>(null);
const REFRESH_EVENTS = ['diag:status', 'diag:title', 'diag:error', 'diag:end'];
const NONE: LiveSessionHandle[] = [];
// Without live sessions in the agent service there is nothing to list.
const LIVE_BOUND = agentHas('ListLiveSessions');

// The list of live sessions the agent service holds, kept fresh while signed in and connected
// (a failed refresh keeps the last list); the template list is fetched ahead meanwhile and
// forgotten on sign-out.
export function LiveSessionsProvider({ children }: { children: ReactNode }) {
  const { identity, status } = useAuth();
  const queryClient = useQueryClient();
  const active = identity !== null && status === 'connected';
  const query = useQuery({ queryKey: keys.liveSessions, queryFn: listLiveSessions, enabled: active && LIVE_BOUND });
  const { refetch } = query;

  const refresh = useCallback(async () => {
    await refetch();
  }, [refetch]);

  useEffect(() => {
    if (!active) {
      queryClient.removeQueries({ queryKey: keys.liveSessions });
      if (identity === null) dropTemplateCache();
      return;
    }
    listDiagnosisTemplates().catch(() => {});
    const offs = REFRESH_EVENTS.map((name) => on(name, () => void refetch()));
    return () => offs.forEach((off) => off());
  }, [active, identity, queryClient, refetch]);

  const sessions = active ? (query.data ?? NONE) : NONE;
  const value = useMemo(() => ({ sessions, refresh }), [sessions, refresh]);
  return <LiveSessionsContext.Provider value={value}>{children}</LiveSessionsContext.Provider>;
}

export function useLiveSessions(): LiveSessionsValue {
  const ctx = useContext(LiveSessionsContext);
  if (!ctx) throw new Error('useLiveSessions outside LiveSessionsProvider');
  return ctx;
}
