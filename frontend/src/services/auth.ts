import { method } from './call';
import { asRecord, bool, isEmptyResult, text } from './normalize';

const call = method('authsvc', 'service');

export interface AuthState {
  userId: string;
  email: string;
  role: string;
  serverUrl: string;
}

export interface BrowserLoginStart {
  loginUrl: string;
  browserOpened: boolean;
}

export interface ConnectionCheck {
  connected: boolean;
  error: string;
}

function authState(v: unknown, emptyText: string): AuthState {
  if (isEmptyResult(v)) throw new Error(emptyText);
  const r = asRecord(v);
  return { userId: text(r.user_id), email: text(r.email), role: text(r.role), serverUrl: text(r.server_url) };
}

export const validateCachedAuth = async () => authState(await call('ValidateCachedAuth'), 'auth state is empty');
export const getAuthState = async () => authState(await call('GetAuthState'), 'auth state is empty');
export const login = async () => authState(await call('Login', ''), 'login returned empty result');
export const completeBrowserLogin = async () =>
  authState(await call('CompleteBrowserLogin'), 'complete browser login returned empty result');

export async function startBrowserLogin(): Promise<BrowserLoginStart> {
  const v = await call('StartBrowserLogin');
  if (isEmptyResult(v)) throw new Error('start browser login returned empty result');
  const r = asRecord(v);
  return { loginUrl: text(r.login_url), browserOpened: bool(r.browser_opened) };
}

// The shell answers a method with two results as a two-element array.
export async function checkConnection(): Promise<ConnectionCheck> {
  try {
    const v = await call('CheckConnection');
    if (Array.isArray(v)) return { connected: v[0] === true, error: text(v[1]) };
    const r = asRecord(v);
    return { connected: bool(r.connected), error: text(r.error) };
  } catch {
    return { connected: false, error: 'check_failed' };
  }
}

export const logout = async () => {
  await call('Logout', '');
};
export const interruptSession = async (sessionId: string) => {
  await call('InterruptSession', sessionId);
};
