import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listLiveSessions, type LiveSessionHandle } from '../services/agent';
import { on } from '../runtime';
import { dropTemplateCache, listDiagnosisTemplates } from '../services/templates';
import { useAuth } from './auth';

interface LiveSessionsValue {
  sessions: LiveSessionHandle[];
  refresh(): Promise<void>;
}

const LiveSessionsContext = createContext<LiveSessionsValue | null>(null);
const REFRESH_EVENTS = ['diag:status', 'diag:title', 'diag:error', 'diag:end'];

// The list of live sessions the agent service holds, kept fresh while signed in and connected;
// the template list is fetched ahead meanwhile and forgotten on sign-out.
export function LiveSessionsProvider({ children }: { children: ReactNode }) {
  const { identity, status } = useAuth();
  const [sessions, setSessions] = useState<LiveSessionHandle[]>([]);
  const generation = useRef(0);
  const active = identity !== null && status === 'connected';

  const refresh = useCallback(async () => {
    const gen = ++generation.current;
    try {
      const list = await listLiveSessions();
      if (gen === generation.current) setSessions(list);
    } catch {
      /* keep what we have */
    }
  }, []);

  useEffect(() => {
    if (!active) {
      generation.current += 1;
      setSessions([]);
      if (identity === null) dropTemplateCache();
      return;
    }
    void refresh();
    listDiagnosisTemplates().catch(() => {});
    const offs = REFRESH_EVENTS.map((name) => on(name, () => void refresh()));
    return () => offs.forEach((off) => off());
  }, [active, identity, refresh]);

  const value = useMemo(() => ({ sessions, refresh }), [sessions, refresh]);
  return <LiveSessionsContext.Provider value={value}>{children}</LiveSessionsContext.Provider>;
}

export function useLiveSessions(): LiveSessionsValue {
  const ctx = useContext(LiveSessionsContext);
  if (!ctx) throw new Error('useLiveSessions outside LiveSessionsProvider');
  return ctx;
}
