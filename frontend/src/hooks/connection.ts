import { useQuery } from '@tanstack/react-query';
import * as auth from '../services/auth';
import { connectionOutcome } from '../errors/classify';
import { keys } from './queryClient';

export const CONNECTION_CHECK_MS = 30_000;

export interface CheckResult {
  outcome: 'connected' | 'signed_out' | 'disconnected';
  // The sign-in state read right after a check that found the service; null otherwise.
  state: auth.AuthState | null;
}

async function runCheck(): Promise<CheckResult> {
  const outcome = connectionOutcome(await auth.checkConnection());
  if (outcome !== 'connected') return { outcome, state: null };
  try {
    return { outcome, state: await auth.getAuthState() };
  } catch {
    return { outcome, state: null };
  }
}

// While signed in: a check at once, then every 30 s.
export const useConnectionCheck = (enabled: boolean) =>
  useQuery({
    queryKey: keys.connection,
    queryFn: runCheck,
    enabled,
    refetchInterval: CONNECTION_CHECK_MS,
    refetchIntervalInBackground: true,
    // Every answer counts, even one equal to the last.
    structuralSharing: false,
    gcTime: 0,
  });
