import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { gateTarget, navigationTarget, type RouteParams } from './routes';
import { useAuth } from './auth';

export interface RouterValue {
  routeId: string;
  params: RouteParams;
  // Throws for an id that is not in the table; the current page stays.
  navigate(id: string, params?: RouteParams): void;
}

const RouterContext = createContext<RouterValue | null>(null);

// Only the active route and its parameters, in memory: the address never changes.
export function RouterProvider({ children }: { children: ReactNode }) {
  const { identity, status } = useAuth();
  const [state, setState] = useState<{ routeId: string; params: RouteParams }>(() => ({
    routeId: identity ? 'home' : 'auth-required',
    params: {},
  }));

  // The page the lost connection took the user from, shown again when it comes back.
  const resume = useRef<{ routeId: string; params: RouteParams } | null>(null);

  const navigate = useCallback((id: string, params: RouteParams = {}) => {
    setState(navigationTarget(id, params));
    resume.current = null;
  }, []);

  const lastStatus = useRef(status);
  useEffect(() => {
    const previous = lastStatus.current;
    lastStatus.current = status;
    const target = gateTarget(state.routeId, identity !== null, status, previous);
    if (!target) return;
    if (target === 'server-disconnected') {
      resume.current = state;
      setState({ routeId: target, params: {} });
    } else if (target === 'home' && resume.current) {
      setState(resume.current);
      resume.current = null;
    } else {
      resume.current = null;
      setState({ routeId: target, params: {} });
    }
  }, [identity, status, state]);

  const value = useMemo(() => ({ ...state, navigate }), [state, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  const ctx = useContext(RouterContext);
  if (!ctx) throw new Error('useRouter outside RouterProvider');
  return ctx;
}
