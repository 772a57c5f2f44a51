import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import * as auth from '../services/auth';
import { errorText } from '../errors/clean';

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
  beginBrowserSignIn(): Promise<auth.BrowserLoginStart>;
  finishBrowserSignIn(): Promise<void>;
  signInBlocking(): Promise<void>;
  signOut(): Promise<void>;
  refresh(): Promise<void>;
  checkConnection(): Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export const CONNECTION_CHECK_MS = 30_000;
// A refused refresh token has already cleared the stored sign-in (the service's terminal
// classes), so it reads as signed out: showing "server unreachable" would leave the user stuck.
const TERMINAL_CLASSES = ['not_logged_in', 'auth_expired', 'invalid_refresh_token'];
const SIGNED_OUT_PHRASES = [
  'not logged in',
  'session_invalid',
  'session_expired',
  ...TERMINAL_CLASSES,
  // How a refused refresh reads when it comes back as an error rather than a class.
  'no refresh token',
  'refresh token required',
  'refresh: unauthenticated',
];

function toIdentity(s: auth.AuthState): Identity | null {
  if (!s.userId && !s.email) return null;
  return { userId: s.userId, email: s.email, role: s.role || 'user', serverUrl: s.serverUrl };
}

// What a connection check means for the sign-in state.
export function connectionOutcome(res: auth.ConnectionCheck): 'connected' | 'signed_out' | 'disconnected' {
  if (res.connected) return 'connected';
  if (TERMINAL_CLASSES.includes(res.error)) return 'signed_out';
  return 'disconnected';
}

export function isSignedOutError(err: unknown): boolean {
  const t = errorText(err).toLowerCase();
  return SIGNED_OUT_PHRASES.some((p) => t.includes(p));
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [status, setStatus] = useState<ConnectionStatus>('checking');
  const [ready, setReady] = useState(false);
  const generation = useRef(0);

  const clear = useCallback(() => {
    generation.current += 1;
    setIdentity(null);
    setStatus('not_logged_in');
  }, []);

  const signOut = useCallback(async () => {
    try {
      await auth.logout();
    } finally {
      clear();
    }
  }, [clear]);

  const checkConnection = useCallback(async () => {
    const gen = ++generation.current;
    const res = await auth.checkConnection();
    if (gen !== generation.current) return;
    const outcome = connectionOutcome(res);
    if (outcome === 'connected') {
      try {
        const state = await auth.getAuthState();
        if (gen !== generation.current) return;
        const id = toIdentity(state);
        if (id) setIdentity(id);
      } catch {
        /* keep the identity we have */
      }
      setStatus('connected');
    } else if (outcome === 'signed_out') {
      await signOut().catch(() => {});
    } else {
      setStatus('disconnected');
    }
  }, [signOut]);

  const adopt = useCallback((s: auth.AuthState) => {
    generation.current += 1;
    const id = toIdentity(s);
    setIdentity(id);
    setStatus(id ? 'connected' : 'not_logged_in');
  }, []);

  const refresh = useCallback(async () => {
    const gen = ++generation.current;
    try {
      const s = await auth.validateCachedAuth();
      if (gen === generation.current) adopt(s);
    } catch (err) {
      if (gen !== generation.current) return;
      if (isSignedOutError(err)) clear();
      else setStatus('disconnected');
    }
  }, [adopt, clear]);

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
  useEffect(() => {
    if (!signedIn) return;
    void checkConnection();
    const timer = setInterval(() => void checkConnection(), CONNECTION_CHECK_MS);
    return () => clearInterval(timer);
  }, [signedIn, checkConnection]);

  const value = useMemo<AuthContextValue>(
    () => ({
      identity,
      status,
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
    [identity, status, adopt, signOut, refresh, checkConnection],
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
