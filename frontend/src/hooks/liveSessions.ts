import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { agentHas, listLiveSessions, type LiveSessionHandle } from '../services/agent';
import { eventRecord } from '../services/events';
import { text, type Rec } from '../services/normalize';
import { on } from '../runtime';
import { keys } from './queryClient';
import { reloadWhenQuiet } from './reloadGate';
import { canonicalStatus, endStatus, isFinal } from './session/stream';

// Without live sessions in the agent service there is nothing to list.
const LIVE_BOUND = agentHas('ListLiveSessions');

// What a session reports as it runs, gets a title and ends: each changes the live list and the
// saved history (a session that ends is written to it), so every list of either loads again.
export const SESSION_EVENTS = ['diag:status', 'diag:title', 'diag:error', 'diag:end'];

const ENDING_PHASES: Record<string, string> = { session_ending: 'completed', session_ended: 'completed', llm_empty_response: 'error' };

// The final status an event gives its session, or null when the session goes on.
export function finalStatusOf(name: string, p: Rec): string | null {
  if (name === 'diag:end') {
    const explicit = canonicalStatus(text(p.status));
    return explicit && isFinal(explicit) ? explicit : endStatus(text(p.reason));
  }
  if (name !== 'diag:status') return null;
  const explicit = canonicalStatus(text(p.status));
  if (explicit && isFinal(explicit)) return explicit;
  return ENDING_PHASES[text(p.phase).trim()] ?? null;
}

// The list as the service answered, except that a session seen ending is not shown running:
// the answer may have been made just before the end reached the list.
export function withEnds(list: LiveSessionHandle[], ends: ReadonlyMap<string, string>): LiveSessionHandle[] {
  if (ends.size === 0) return list;
  return list.map((l) => {
    const status = ends.get(l.clientSessionId);
    return status && l.running ? { ...l, running: false, status } : l;
  });
}

export function useLiveSessionList(active: boolean) {
  const queryClient = useQueryClient();
  const query = useQuery({ queryKey: keys.liveSessions, queryFn: listLiveSessions, enabled: active && LIVE_BOUND });
  const { refetch } = query;
  const ends = useRef(new Map<string, string>());
  const [endsSeen, setEndsSeen] = useState(0);

  const markEnded = useCallback((clientSessionId: string, status: string) => {
    if (!clientSessionId || ends.current.get(clientSessionId) === status) return;
    ends.current.set(clientSessionId, status);
    setEndsSeen((n) => n + 1);
  }, []);

  useEffect(() => {
    if (!active) {
      queryClient.removeQueries({ queryKey: keys.liveSessions });
      return;
    }
    const offs = SESSION_EVENTS.map((name) =>
      on(name, (data) => {
        const p = eventRecord(data);
        const final = finalStatusOf(name, p);
        if (final) markEnded(text(p.client_session_id), final);
        reloadWhenQuiet('liveSessions', () => void refetch());
        reloadWhenQuiet('history', () => void queryClient.invalidateQueries({ queryKey: keys.history }));
      }),
    );
    return () => offs.forEach((off) => off());
  }, [active, queryClient, refetch, markEnded]);

  // Once the list itself says a session stopped, its end need not be remembered.
  const data = query.data;
  useEffect(() => {
    for (const l of data ?? []) {
      if (!l.running) ends.current.delete(l.clientSessionId);
    }
  }, [data]);

  const sessions = useMemo(() => withEnds(data ?? [], ends.current),
    // endsSeen stands for the contents of the map.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [data, endsSeen]);
  return { ...query, sessions, markEnded };
}
