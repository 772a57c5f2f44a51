// What the session asks of the user and the user's answers: authorizations, questions, file
// reverts and the compaction summary.
import { useCallback, useMemo, useRef } from 'react';
import * as agent from '../../services/agent';
import { text } from '../../services/normalize';
import type { Outcome, SessionCore } from './attach';
import { questionAnswer, type QuestionDraft } from './stream';
import { addSystem, authzRemove, authzUpdate, markReverted, questionState, type FileChange, type PendingAuthz } from './transcript';

export function useSessionInteractions(core: SessionCore) {
  const { view, projectRoot, client, updates } = core;

  const inFlight = useRef(new Set<string>());
  const answerAuthz = useCallback(
    async (item: PendingAuthz, decision: 'once' | 'session' | 'deny'): Promise<Outcome> => {
      if (inFlight.current.has(item.key)) return { ok: false };
      inFlight.current.add(item.key);
      updates.now((s) => authzUpdate(s, item.key, { submitting: true, error: null }));
      try {
        await agent.respondLiveAuthz(client.current, item.callId, decision !== 'deny', decision === 'session' ? 'session' : 'once');
        updates.now((s) => authzRemove(s, item.key));
        return { ok: true };
      } catch (error) {
        updates.now((s) =>
          authzUpdate(s, item.key, { submitting: false, error: { key: 'diagnosis.authz.failed', params: { action: text(error instanceof Error ? error.message : error) } } }),
        );
        return { ok: false, error };
      } finally {
        inFlight.current.delete(item.key);
      }
    },
    [client, updates],
  );

  const answerQuestion = useCallback(
    async (callId: string, drafts: Record<string, QuestionDraft> | null): Promise<Outcome> => {
      const q = view.questions.find((x) => x.callId === callId);
      if (!q) return { ok: false };
      const answer = drafts ? questionAnswer(callId, q.questions, drafts) : '{}';
      try {
        await agent.respondLiveAsk(client.current, callId, answer);
        updates.now((s) => ({ ...questionState(s, callId, drafts ? 'answered' : 'skipped'), requestStatus: null }));
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [view.questions, client, updates],
  );

  const revert = useCallback(
    async (change: FileChange): Promise<{ ok: boolean; changed?: boolean; error?: unknown }> => {
      try {
        // The session variant would act on the service's active session, and on nothing once
        // the run has ended; the project variant names the store of the session shown.
        const changed = projectRoot
          ? await agent.restoreProjectSnapshotFile(projectRoot, change.snapshotId, change.path)
          : await agent.restoreSnapshotFile(change.snapshotId, change.path);
        updates.now((s) => markReverted(s, s.fileChanges.find((f) => f.snapshotId === change.snapshotId && f.path === change.path) ?? change));
        return { ok: true, changed };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [projectRoot, updates],
  );

  const summaryEdited = useCallback(
    (body: string) => updates.now((s) => (s.summary ? { ...s, summary: { ...s.summary, text: body, edited: true } } : s)),
    [updates],
  );
  const say = useCallback((body: string) => updates.now((s) => addSystem(s, body)), [updates]);

  return useMemo(
    () => ({ answerAuthz, answerQuestion, revert, summaryEdited, addSystem: say }),
    [answerAuthz, answerQuestion, revert, summaryEdited, say],
  );
}
