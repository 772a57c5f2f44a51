import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { keys } from '../hooks/queryClient';
import { useConnectionCheck } from '../hooks/connection';
import * as auth from '../services/auth';
import { isSignedOutError } from '../errors/classify';

export type ConnectionStatus = 'checking' | 'connected' | 'not_logged_in' | 'disconnected';

export interface Identity {
  userId: string;
  email: string;
  role: string;
  serverUrl: string;
}

export interface AuthContextValue {
  identity: Identity | null;
  status: ConnectionStatus;
  // Why the last check did not reach the service (its word, see unreachableReason); empty when
  // it did or when nothing says.
  unreachable: string;
  beginBrowserSignIn(): Promise<auth.BrowserLoginStart>;
  finishBrowserSignIn(): Promise<void>;
  signInBlocking(): Promise<void>;
  signOut(): Promise<void>;
  refresh(): Promise<void>;
  checkConnection(): Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

function toIdentity(s: auth.AuthState): Identity | null {
  if (!s.userId && !s.email) return null;
  return { userId: s.userId, email: s.email, role: s.role || 'user', serverUrl: s.serverUrl };
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [status, setStatus] = useState<ConnectionStatus>('checking');
  const [unreachable, setUnreachable] = useState('');
  const [ready, setReady] = useState(false);

  // Any change of the sign-in state makes a check still under way stale: its answer is dropped.
  const dropChecks = useCallback(() => {
    void queryClient.cancelQueries({ queryKey: keys.connection });
  }, [queryClient]);

  const clear = useCallback(() => {
    queryClient.removeQueries({ queryKey: keys.connection });
    setIdentity(null);
    setStatus('not_logged_in');
  }, [queryClient]);

  // A sign-out that could not remove the stored sign-in leaves the user signed in on this computer:
  // the identity stays and the caller reports the failure.
  const signOut = useCallback(async () => {
    try {
      await auth.logout();
    } catch (err) {
      if (!isSignedOutError(err)) throw err;
    }
    clear();
  }, [clear]);

  // The service no longer takes this sign-in: it is dropped here whatever the sign-out answers.
  const dropSignIn = useCallback(() => {
    void auth
      .logout()
      .catch(() => {})
      .finally(clear);
  }, [clear]);

  const adopt = useCallback(
    (s: auth.AuthState) => {
      dropChecks();
      const id = toIdentity(s);
      setIdentity(id);
      setStatus(id ? 'connected' : 'not_logged_in');
    },
    [dropChecks],
  );

  const refresh = useCallback(async () => {
    dropChecks();
    try {
      adopt(await auth.validateCachedAuth());
    } catch (err) {
      if (isSignedOutError(err)) clear();
      else {
        setUnreachable('');
        setStatus('disconnected');
      }
    }
  }, [adopt, clear, dropChecks]);

  // Start-up: a failure of any kind, an unbound service included, reads as signed out.
  useEffect(() => {
    let live = true;
    auth
      .validateCachedAuth()
      .then((s) => live && adopt(s))
      .catch(() => live && clear())
      .finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, [adopt, clear]);

  const signedIn = identity !== null;
  const check = useConnectionCheck(signedIn);

  useEffect(() => {
    const res = check.data;
    if (!signedIn || !res) return;
    if (res.outcome === 'connected') {
      const id = res.state ? toIdentity(res.state) : null;
      if (id) setIdentity(id);
      setStatus('connected');
    } else if (res.outcome === 'signed_out') {
      dropSignIn();
    } else {
      setUnreachable(res.error);
      setStatus('disconnected');
    }
  }, [check.data, signedIn, dropSignIn]);

  const checkConnection = useCallback(async () => {
    await queryClient.refetchQueries({ queryKey: keys.connection });
  }, [queryClient]);

  const value = useMemo<AuthContextValue>(
    () => ({
      identity,
      status,
      unreachable,
      beginBrowserSignIn: () => auth.startBrowserLogin(),
      finishBrowserSignIn: async () => {
        await auth.completeBrowserLogin();
        adopt(await auth.getAuthState());
      },
      signInBlocking: async () => {
        await auth.login();
        adopt(await auth.getAuthState());
      },
      signOut,
      refresh,
      checkConnection,
    }),
    [identity, status, unreachable, adopt, signOut, refresh, checkConnection],
  );

  if (!ready) return <FullWindowProgress />;
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

function FullWindowProgress() {
  return (
    <div className="fw-progress" role="progressbar" aria-busy="true">
      <div className="fw-progress-bar" />
    </div>
  );
}

export function useAuth(): AuthContextValue {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error('useAuth outside AuthProvider');
  return ctx;
}
