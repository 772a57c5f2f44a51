import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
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

  const navigate = useCallback((id: string, params: RouteParams = {}) => {
    setState(navigationTarget(id, params));
  }, []);

  useEffect(() => {
    const target = gateTarget(state.routeId, identity !== null, status);
    if (target) setState({ routeId: target, params: {} });
  }, [identity, status, state.routeId]);

  const value = useMemo(() => ({ ...state, navigate }), [state, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  const ctx = useContext(RouterContext);
  if (!ctx) throw new Error('useRouter outside RouterProvider');
  return ctx;
}
