import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from 'react';
import type { LiveSessionHandle } from '../services/agent';
import { dropTemplateCache, listDiagnosisTemplates } from '../services/templates';
import { useLiveSessionList } from '../hooks/liveSessions';
import { useAuth } from './auth';

interface LiveSessionActions {
  refresh(): Promise<void>;
  // The view that stopped a session tells the list at once, whatever the next refresh answers.
  markEnded(clientSessionId: string, status: string): void;
}

interface LiveSessionsValue extends LiveSessionActions {
  sessions: LiveSessionHandle[];
}

const LiveSessionsContext = createContext<LiveSessionsValue | null>(null);
// Apart from the list, so that what only acts on it (a session view) is not drawn again each
// time the list loads.
const LiveSessionActionsContext = createContext<LiveSessionActions | null>(null);
const NONE: LiveSessionHandle[] = [];

// The list of live sessions the agent service holds, kept fresh while signed in and connected
// (a failed refresh keeps the last list); the template list is fetched ahead meanwhile and
// forgotten on sign-out.
export function LiveSessionsProvider({ children }: { children: ReactNode }) {
  const { identity, status } = useAuth();
  const active = identity !== null && status === 'connected';
  const query = useLiveSessionList(active);
  const { refetch, markEnded } = query;

  const refresh = useCallback(async () => {
    await refetch();
  }, [refetch]);

  useEffect(() => {
    if (!active) {
      if (identity === null) dropTemplateCache();
      return;
    }
    listDiagnosisTemplates().catch(() => {});
  }, [active, identity]);

  const sessions = active ? query.sessions : NONE;
  const actions = useMemo(() => ({ refresh, markEnded }), [refresh, markEnded]);
  const value = useMemo(() => ({ sessions, ...actions }), [sessions, actions]);
  return (
    <LiveSessionActionsContext.Provider value={actions}>
      <LiveSessionsContext.Provider value={value}>{children}</LiveSessionsContext.Provider>
    </LiveSessionActionsContext.Provider>
  );
}

export function useLiveSessions(): LiveSessionsValue {
  const ctx = useContext(LiveSessionsContext);
  if (!ctx) throw new Error('useLiveSessions outside LiveSessionsProvider');
  return ctx;
}

export function useLiveSessionActions(): LiveSessionActions {
  const ctx = useContext(LiveSessionActionsContext);
  if (!ctx) throw new Error('useLiveSessionActions outside LiveSessionsProvider');
  return ctx;
}
