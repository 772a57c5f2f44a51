import { useQuery, type QueryClient } from '@tanstack/react-query';
import * as auth from '../services/auth';
import { connectionOutcome } from '../errors/classify';
import { keys } from './queryClient';

export const CONNECTION_CHECK_MS = 30_000;

export interface CheckResult {
  outcome: 'connected' | 'signed_out' | 'disconnected';
  // The sign-in state read right after a check that found the service; null otherwise.
  state: auth.AuthState | null;
  // The check's word for why it did not get through ("server_unavailable", ...); empty when it did.
  error: string;
}

export async function runCheck(): Promise<CheckResult> {
  const res = await auth.checkConnection();
  const outcome = connectionOutcome(res);
  if (outcome !== 'connected') return { outcome, state: null, error: res.error };
  try {
    return { outcome, state: await auth.getAuthState(), error: '' };
  } catch {
    return { outcome, state: null, error: '' };
  }
}

// A check made apart from the shared one (before a request goes out) tells the window what it
// found, as the shared one would: checking again would keep the user waiting as long once more.
export function publishCheck(queryClient: QueryClient, result: CheckResult) {
  queryClient.setQueryData(keys.connection, result);
}

// The words, under "diagnosis.unreachableWhy", for why a check did not reach the service.
export function unreachableReason(error: string): string {
  if (error === 'server_unavailable') return 'diagnosis.unreachableWhy.refused';
  if (error === 'connection_failed') return 'diagnosis.unreachableWhy.noAnswer';
  return 'diagnosis.unreachableWhy.unknown';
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
