import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as agent from '../services/agent';
import * as auth from '../services/auth';
import { getSessionDetail, latestContextSummary, type HistoryMessage } from '../services/history';
import { sendDesktopNotification } from '../services/notify';
import { eventRecord } from '../services/events';
import { text, type Rec } from '../services/normalize';
import { on } from '../runtime';
import { connectionOutcome } from '../errors/classify';
import { keys } from './queryClient';
import { useToolPolicies } from './settings';
import {
  Deduper,
  FrameBatch,
  TextResequencer,
  canonicalStatus,
  clipboardName,
  eventKey,
  eventVerdict,
  heldForSession,
  questionAnswer,
  toTextPiece,
  slashCommands,
  type QuestionDraft,
  type RunStatus,
  type SlashCommand,
  type ViewMode,
} from './session/stream';
import {
  addSaid,
  addSystem,
  addUser,
  applyEvent,
  applyText,
  authzRemove,
  authzUpdate,
  closeTurn,
  emptyView,
  markReverted,
  questionState,
  runStarted,
  steered,
  stopped,
  toSummary,
  viewRunning,
  type Block,
  type FileChange,
  type Message,
  type PendingAuthz,
  type ViewState,
} from './session/transcript';

export const DIAG_EVENTS = [
  'diag:text',
  'diag:tool',
  'diag:status',
  'diag:request',
  'diag:end',
  'diag:error',
  'diag:usage',
  'diag:context',
  'diag:context_summary',
  'diag:switch',
  'diag:queue',
  'diag:summary_model',
  'diag:reasoning_translation',
  'diag:title',
  'diag:subagent',
  'diag:goal',
  'diag:plan',
  'diag:tasks',
  'diag:fork',
  'diag:review',
  'diag:snapshot',
  'diag:authz',
  'diag:authz_cancel',
  'diag:ask',
  'diag:ask_cancel',
  'diag:connection',
  'diag:terminal',
  'diag:browser',
];

export const LIVE_BOUND = agent.agentHas('StartLiveSession');

export type AttachState = 'idle' | 'attaching' | 'attached' | 'failed';

export interface DiagnosisParams {
  sessionId?: string;
  liveSessionId?: string;
  newSessionToken?: string;
  projectId?: string;
  sessionTitle?: string;
}

export function viewMode(p: DiagnosisParams): ViewMode {
  if (p.sessionId) return 'saved';
  if (p.liveSessionId) return 'attach';
  if (p.newSessionToken) return 'new';
  return 'active';
}

// Stored messages become the view's messages; a tool-only entry goes to the turn before it.
export function fromHistory(messages: HistoryMessage[]): ViewState {
  let s = emptyView();
  const withSeq = (seq: number) => {
    const last = s.messages[s.messages.length - 1];
    if (last && seq > 0 && last.seq === undefined) s = { ...s, messages: [...s.messages.slice(0, -1), { ...last, seq }] };
  };
  for (const m of messages) {
    const before = s.messages.length;
    if (m.role === 'user') s = addUser(s, m.content);
    else if (m.role === 'system') s = addSystem(s, m.content);
    else if (m.role === 'tool') {
      const last = s.messages[s.messages.length - 1];
      const block: Block = { type: 'content', blockId: m.id, text: m.content };
      if (last?.kind === 'assistant') s = { ...s, messages: [...s.messages.slice(0, -1), { ...last, blocks: [...last.blocks, block] }] };
    } else {
      const blocks: Block[] =
        m.contentBlocks.length > 0
          ? m.contentBlocks.map((b) => ({ type: b.kind === 'reasoning' ? 'reasoning' : 'content', blockId: b.blockId, text: b.text }))
          : [{ type: 'content', blockId: m.id, text: m.content }];
      s = closeTurn(applyText(s, { content: '', kind: 'content', blockId: m.id, roundNo: m.roundNo, seq: null }));
      const last = s.messages[s.messages.length - 1] as Message;
      s = { ...s, messages: [...s.messages.slice(0, -1), { ...last, blocks }] };
    }
    if (s.messages.length > before) withSeq(m.seq);
  }
  return s;
}

export interface SendInput {
  text: string;
  attachments: string[];
  projectRoot: string;
  modelFamily: string;
  reasoningEffort: string;
  template?: { title: string; prompt: string } | null;
}

export interface Outcome {
  ok: boolean;
  error?: unknown;
}

const CONTINUE_PROMPT =
  "Continue from the previous run's conclusions, unverified items, and next steps. Prioritize completing the user's original request and do not repeat checks that are already done.";

// Drives one session view: opens it in its mode, folds the session's events into the transcript
// and offers the user's actions. Late answers of a superseded opening are dropped by generation.
export function useDiagnosisSession(params: DiagnosisParams, hooks: { notify(kind: 'finished' | 'authz', detail: string): void; t(key: string, params?: Record<string, string | number>): string }) {
  const mode = viewMode(params);
  const queryClient = useQueryClient();
  const [view, setRawView] = useState<ViewState>(emptyView);
  const updates = useRef(new FrameBatch<ViewState>(setRawView, startTransition));
  const [attach, setAttach] = useState<AttachState>('idle');
  const [projectRoot, setProjectRoot] = useState('');
  const [sending, setSending] = useState(false);
  const generation = useRef(0);
  const client = useRef('');
  const [clientId, setClientId] = useState('');
  const pending = useRef(false);
  const held = useRef<Array<{ name: string; payload: Rec }>>([]);
  const dedup = useRef(new Deduper());
  const texts = useRef(new TextResequencer());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedId = useRef(params.sessionId ?? '');
  const endedHere = useRef(false);
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;
  // Recorded events of an attached session are shown, not announced again.
  const replaying = useRef(false);

  const applyPieces = useCallback((pieces: ReturnType<TextResequencer['flush']>) => {
    if (pieces.length > 0) updates.current.later((s) => pieces.reduce(applyText, s));
  }, []);

  const arm = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const d = texts.current.deadline();
    if (d === null) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      applyPieces(texts.current.tick(Date.now()));
      arm();
    }, Math.max(0, d - Date.now()));
  }, [applyPieces]);

  const handle = useCallback(
    (name: string, payload: Rec) => {
      if (!dedup.current.admit(eventKey(name, payload))) return;
      if (name === 'diag:text') {
        applyPieces(texts.current.push(toTextPiece(payload), Date.now()));
        arm();
        return;
      }
      if (name === 'diag:end') {
        applyPieces(texts.current.flush());
        arm();
        endedHere.current = true;
        const reason = text(payload.reason);
        const normal = reason === 'REASON_NORMAL' || text(payload.status) === 'completed';
        if (!replaying.current) hooksRef.current.notify('finished', normal ? '' : reason || 'interrupted');
        void queryClient.invalidateQueries({ queryKey: keys.history });
      }
      if (name === 'diag:authz' && !replaying.current) hooksRef.current.notify('authz', text(payload.tool));
      updates.current.later((s) => applyEvent(s, name, payload));
    },
    [applyPieces, arm, queryClient],
  );

  const belonging = useCallback(() => ({ mode, clientSessionId: client.current, pending: pending.current }), [mode]);

  useEffect(() => {
    const offs = DIAG_EVENTS.map((name) =>
      on(name, (data) => {
        const payload = eventRecord(data);
        const verdict = eventVerdict(belonging(), payload);
        if (verdict === 'hold') held.current.push({ name, payload });
        else if (verdict === 'accept') handle(name, payload);
      }),
    );
    return () => offs.forEach((off) => off());
  }, [belonging, handle]);

  useEffect(() => {
    const batch = updates.current;
    return () => {
      if (timer.current) clearTimeout(timer.current);
      batch.dispose();
    };
  }, []);

  const reset = useCallback((next: ViewState = emptyView()) => {
    dedup.current.clear();
    texts.current.restart(1);
    held.current = [];
    updates.current.now(next);
  }, []);

  // Replays a live snapshot through the same handlers as live events.
  const adopt = useCallback(
    (snap: agent.LiveSnapshot) => {
      client.current = snap.clientSessionId;
      setClientId(snap.clientSessionId);
      setProjectRoot(snap.projectRoot);
      const seqs = snap.events.filter((e) => e.name === 'diag:text').map((e) => eventRecord(e.data).seq).filter((n): n is number => typeof n === 'number');
      texts.current.restart(seqs.length > 0 ? Math.min(...seqs) : 1);
      const status: RunStatus = canonicalStatus(snap.status) ?? (snap.running ? 'streaming' : 'interrupted');
      updates.current.now((s) => ({
        ...s,
        status,
        title: snap.title,
        titleLocked: snap.titleLocked,
        serverSessionId: snap.serverSessionId,
        info: { ...s.info, startedAt: snap.startedAt, endedAt: snap.endedAt, modelFamily: snap.modelFamily || 'standard', reasoningEffort: snap.reasoningEffort },
      }));
      replaying.current = true;
      try {
        // Prompts come from the pending list only: the ring still holds the ones answered since.
        for (const e of snap.events) if (e.name !== 'diag:authz' && e.name !== 'diag:ask') handle(e.name, eventRecord(e.data));
        for (const p of snap.pending) handle(p.kind === 'ask' ? 'diag:ask' : 'diag:authz', eventRecord(p.payload));
      } finally {
        replaying.current = false;
      }
      // The page the browser tool opened before this view attached.
      agent
        .browserCurrentUrl()
        .then((url) => url && updates.current.now((s) => (s.browserUrl ? s : { ...s, browserUrl: url })))
        .catch(() => {});
    },
    [handle],
  );

  const replayHeld = useCallback(() => {
    const mine = heldForSession(held.current, client.current);
    held.current = [];
    for (const e of mine) handle(e.name, e.payload);
  }, [handle]);

  const doAttach = useCallback(async () => {
    const gen = ++generation.current;
    const id = params.liveSessionId ?? '';
    if (id) setAttach('attaching');
    pending.current = true;
    let snap: agent.LiveSnapshot | null = null;
    let failure: unknown = null;
    try {
      snap = id ? await agent.attachLiveSession(id) : await agent.attachActiveLiveSession();
    } catch (err) {
      failure = err;
    }
    if (gen !== generation.current) return;
    pending.current = false;
    const fits = snap && snap.running && (!id || snap.clientSessionId === id);
    if (!fits || !snap) {
      held.current = [];
      setAttach(id ? 'failed' : 'idle');
      if (id) {
        updates.current.now((s) => ({ ...s, error: { code: 'LIVE_SESSION_ATTACH_FAILED', message: failure ? text(failure) : '', retryable: true } }));
      }
      return;
    }
    setAttach('attached');
    adopt(snap);
    replayHeld();
  }, [params.liveSessionId, adopt, replayHeld]);

  // Opening the view in its mode; a change of mode starts over.
  const openKey = `${mode}:${params.sessionId ?? ''}:${params.liveSessionId ?? ''}:${params.newSessionToken ?? ''}`;
  useEffect(() => {
    generation.current += 1;
    const gen = generation.current;
    client.current = '';
    setClientId('');
    pending.current = false;
    endedHere.current = false;
    savedId.current = params.sessionId ?? '';
    setAttach('idle');
    reset();
    if (mode === 'saved') {
      void (async () => {
        try {
          const detail = await getSessionDetail(params.sessionId!);
          if (gen !== generation.current) return;
          const s = fromHistory(detail.messages);
          setProjectRoot(detail.session.projectRoot);
          const changes = await agent
            .listFileChangeRecords(detail.session.projectRoot, [detail.session.id, detail.session.serverSessionId].filter(Boolean))
            .catch(() => []);
          const summary = await latestContextSummary(detail.session.id).catch(() => null);
          if (gen !== generation.current) return;
          const fileChanges: FileChange[] = changes.flatMap((c) =>
            c.entries.map((e) => ({
              snapshotId: c.id,
              callId: c.callId,
              tool: c.tool,
              path: e.path,
              kind: c.tool === 'delete_file' ? 'deleted' : e.existed ? 'modified' : 'created',
              at: c.createdAt,
              status: 'active',
              source: c.source === 'command' ? 'command' : 'tool',
              partial: c.partial,
            })),
          );
          updates.current.now({
            ...s,
            status: canonicalStatus(detail.session.status) ?? 'interrupted',
            title: detail.session.title,
            serverSessionId: detail.session.serverSessionId || detail.session.id,
            requestStatus: { key: 'diagnosis.contextRestored' },
            fileChanges,
            summary: summary ? toSummary(summary) : null,
            info: { ...s.info, modelFamily: detail.session.modelFamily || 'standard' },
          });
        } catch (err) {
          if (gen !== generation.current) return;
          updates.current.now((s) => ({ ...s, error: { code: 'HISTORY_LOAD_FAILED', message: text(err instanceof Error ? err.message : err), retryable: true } }));
        }
      })();
    } else if (mode === 'attach' || mode === 'active') {
      if (LIVE_BOUND) void doAttach();
    } else if (mode === 'new' && params.sessionTitle) {
      updates.current.now((s) => ({ ...s, title: params.sessionTitle ?? '', titleLocked: true }));
    }
    // The key stands for the parameters that choose what is opened.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openKey]);

  const running = viewRunning(view);

  // Starts a new live session, or continues the saved or ended one.
  const send = useCallback(
    async (input: SendInput): Promise<Outcome> => {
      if (sending || running) return { ok: false };
      const typed = input.text.trim();
      const continuing = view.turnLimit && typed === '' && input.attachments.length === 0;
      let prompt = typed;
      // An applied template leads the first request after it, whatever the view continues.
      if (input.template) prompt = `${input.template.prompt}\n\n${typed}`.trim();
      else if (continuing) prompt = CONTINUE_PROMPT;
      const resumeFrom =
        mode === 'saved' || endedHere.current || view.turnLimit ? view.serverSessionId || savedId.current : undefined;
      const tr = hooksRef.current.t;
      const base =
        typed ||
        (continuing
          ? tr('diagnosis.continueShown')
          : input.attachments.length > 0
            ? tr('diagnosis.reviewAttachments')
            : tr('diagnosis.templateShown', { title: input.template?.title ?? '' }));
      const shown = input.attachments.length > 0 ? tr('diagnosis.withAttachments', { message: base, count: input.attachments.length }) : base;
      setSending(true);
      const gen = generation.current;
      updates.current.now((s) => runStarted(s, shown, input.modelFamily, Date.now()));
      pending.current = true;
      try {
        const handle = await agent.startLiveSession({
          projectRoot: input.projectRoot,
          prompt,
          modelFamily: input.modelFamily,
          reasoningEffort: input.reasoningEffort,
          title: view.titleLocked ? view.title : '',
          attachments: input.attachments,
          resumeFrom,
        });
        if (gen !== generation.current) return { ok: true };
        client.current = handle.clientSessionId;
        setClientId(handle.clientSessionId);
        setProjectRoot(input.projectRoot);
        pending.current = false;
        endedHere.current = false;
        updates.current.now((s) => ({
          ...s,
          serverSessionId: handle.serverSessionId || s.serverSessionId,
          title: handle.titleLocked && handle.title ? handle.title : s.title,
        }));
        replayHeld();
        void queryClient.invalidateQueries({ queryKey: keys.liveSessions });
        return { ok: true };
      } catch (error) {
        pending.current = false;
        held.current = [];
        updates.current.now((s) => ({
          ...closeTurn(s),
          status: 'error',
          error: { code: resumeFrom ? 'DIAGNOSIS_RESUME_FAILED' : 'DIAGNOSIS_START_FAILED', message: text(error instanceof Error ? error.message : error), retryable: true },
        }));
        return { ok: false, error };
      } finally {
        setSending(false);
      }
    },
    [sending, running, view.turnLimit, view.serverSessionId, view.title, view.titleLocked, mode, replayHeld, queryClient],
  );

  const steer = useCallback(
    async (message: string, position: 'front' | 'back', attachments: string[]): Promise<Outcome> => {
      try {
        await agent.sendLiveMessage(client.current, message, position, attachments);
        updates.current.now((s) => steered(s, message, position));
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [],
  );

  const stop = useCallback(async (): Promise<Outcome> => {
    try {
      await agent.cancelLiveSession(client.current, 'user_cancelled');
    } catch (error) {
      return { ok: false, error };
    }
    applyPieces(texts.current.flush());
    updates.current.now((s) => stopped(s));
    return { ok: true };
  }, [applyPieces]);

  const inFlight = useRef(new Set<string>());
  const answerAuthz = useCallback(async (item: PendingAuthz, decision: 'once' | 'session' | 'deny'): Promise<Outcome> => {
    if (inFlight.current.has(item.key)) return { ok: false };
    inFlight.current.add(item.key);
    updates.current.now((s) => authzUpdate(s, item.key, { submitting: true, error: null }));
    try {
      await agent.respondLiveAuthz(client.current, item.callId, decision !== 'deny', decision === 'session' ? 'session' : 'once');
      updates.current.now((s) => authzRemove(s, item.key));
      return { ok: true };
    } catch (error) {
      updates.current.now((s) => authzUpdate(s, item.key, { submitting: false, error: { key: 'diagnosis.authz.failed', params: { action: text(error instanceof Error ? error.message : error) } } }));
      return { ok: false, error };
    } finally {
      inFlight.current.delete(item.key);
    }
  }, []);

  const answerQuestion = useCallback(
    async (callId: string, drafts: Record<string, QuestionDraft> | null): Promise<Outcome> => {
      const q = view.questions.find((x) => x.callId === callId);
      if (!q) return { ok: false };
      const answer = drafts ? questionAnswer(callId, q.questions, drafts) : '{}';
      try {
        await agent.respondLiveAsk(client.current, callId, answer);
        updates.current.now((s) => ({ ...questionState(s, callId, drafts ? 'answered' : 'skipped'), requestStatus: null }));
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [view.questions],
  );

  const revert = useCallback(
    async (change: FileChange): Promise<{ ok: boolean; changed?: boolean; error?: unknown }> => {
      try {
        // The session variant would act on the service's active session, and on nothing once
        // the run has ended; the project variant names the store of the session shown.
        const changed = projectRoot
          ? await agent.restoreProjectSnapshotFile(projectRoot, change.snapshotId, change.path)
          : await agent.restoreSnapshotFile(change.snapshotId, change.path);
        updates.current.now((s) => markReverted(s, s.fileChanges.find((f) => f.snapshotId === change.snapshotId && f.path === change.path) ?? change));
        return { ok: true, changed };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [projectRoot],
  );

  const fork = useCallback(
    async (prompt: string, inherit: 'full' | 'compressed'): Promise<Outcome> => {
      try {
        await agent.forkSession(view.serverSessionId, prompt, inherit);
        updates.current.now((s) => addSaid(s, 'diagnosis.newDirection', { prompt }));
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [view.serverSessionId],
  );

  const configure = useCallback(
    async (modelFamily: string, reasoningEffort: string): Promise<Outcome> => {
      updates.current.now((s) => ({ ...s, info: { ...s.info, modelFamily, reasoningEffort, modelName: modelFamily !== s.info.modelFamily ? '' : s.info.modelName } }));
      if (!running || !client.current) return { ok: true };
      try {
        await agent.updateSessionConfig(client.current, modelFamily, reasoningEffort);
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [running],
  );

  const target: SessionTarget = useMemo(
    () => ({
      projectRoot,
      sessionIds: [clientId, view.serverSessionId].filter(Boolean),
      clientSessionId: clientId,
      running,
      modelFamily: view.info.modelFamily,
      reasoningEffort: view.info.reasoningEffort,
    }),
    [projectRoot, clientId, view.serverSessionId, running, view.info.modelFamily, view.info.reasoningEffort],
  );

  return useMemo(
    () => ({
      mode,
      view,
      target,
      attach,
      running,
      sending,
      projectRoot,
      setProjectRoot,
      retryAttach: doAttach,
      send,
      steer,
      stop,
      answerAuthz,
      answerQuestion,
      revert,
      fork,
      configure,
      addSystem: (body: string) => updates.current.now((s) => addSystem(s, body)),
      summaryEdited: (text: string) => updates.current.now((s) => (s.summary ? { ...s, summary: { ...s.summary, text, edited: true } } : s)),
      // The service no longer runs the session: the next request continues it.
      markEnded: () => {
        endedHere.current = true;
        updates.current.now((s) => ({ ...closeTurn(s), status: 'completed' }));
      },
    }),
    [mode, view, target, attach, running, sending, projectRoot, doAttach, send, steer, stop, answerAuthz, answerQuestion, revert, fork, configure],
  );
}

// Whether the service can be reached right now, and the user is signed in.
export async function freshConnection(): Promise<'connected' | 'signed_out' | 'disconnected'> {
  try {
    return connectionOutcome(await auth.checkConnection());
  } catch {
    return 'disconnected';
  }
}

// The authorization mode as the view offers it: written with the current per-tool overrides; a
// failed write shows the stored mode again.
export function useToolMode() {
  const queryClient = useQueryClient();
  const query = useToolPolicies();
  const change = useCallback(
    async (mode: string): Promise<Outcome> => {
      const current = query.data;
      if (!current) return { ok: false };
      try {
        await agent.setAuthzPolicy(mode, current.authz.overrides);
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      } finally {
        void queryClient.invalidateQueries({ queryKey: keys.authzPolicy });
      }
    },
    [query.data, queryClient],
  );
  return { mode: query.data?.authz.mode ?? '', overrides: Object.keys(query.data?.authz.overrides ?? {}).length, change };
}

// The commands the input's "/" menu offers: built-in ones, the project's skills, the user's own.
export function useCommandMenu(projectRoot: string): SlashCommand[] {
  const skills = useQuery({ queryKey: keys.skills(projectRoot), queryFn: () => agent.listSkills(projectRoot), enabled: projectRoot !== '' });
  const user = useQuery({ queryKey: keys.userCommands, queryFn: agent.listUserCommands });
  return useMemo(() => slashCommands(skills.data ?? [], user.data ?? []), [skills.data, user.data]);
}

interface Done<T> {
  value?: T;
  error?: unknown;
}

async function attempt<T>(fn: () => Promise<T>): Promise<Done<T>> {
  try {
    return { value: await fn() };
  } catch (error) {
    return { error };
  }
}

// The session a view shows. The snapshot methods without a project root and the summary override
// act on the agent service's active session, which may be another live session: the view uses
// the project variants where they exist, and makes its own session the active one otherwise.
export interface SessionTarget {
  projectRoot: string;
  sessionIds: string[];
  clientSessionId: string;
  running: boolean;
  modelFamily: string;
  reasoningEffort: string;
}

// The session's own checkpoints in its project's store, newest first.
export async function sessionSnapshots(target: SessionTarget): Promise<agent.SnapshotItem[]> {
  if (!target.projectRoot) return agent.listSnapshots();
  if (target.sessionIds.length === 0) return [];
  const [all, own] = await Promise.all([
    agent.listProjectSnapshots(target.projectRoot),
    agent.listFileChangeRecords(target.projectRoot, target.sessionIds),
  ]);
  const mine = new Set(own.map((r) => r.id));
  return all.filter((s) => mine.has(s.id)).sort((a, b) => b.createdAt - a.createdAt);
}

// Answering for a session makes it the active one; its configuration, sent again unchanged, is
// the answer that changes nothing else.
async function makeActive(target: SessionTarget) {
  if (!target.running || !target.clientSessionId) return;
  const active = await agent.attachActiveLiveSession();
  if (active?.clientSessionId === target.clientSessionId) return;
  await agent.updateSessionConfig(target.clientSessionId, target.modelFamily, target.reasoningEffort);
}

export const useSnapshots = (target: SessionTarget, enabled: boolean) =>
  useQuery({
    queryKey: [...keys.snapshots, target.projectRoot, ...target.sessionIds],
    queryFn: () => sessionSnapshots(target),
    enabled,
  });

// Groups for the snapshot list, by the local day.
export function snapshotDay(at: number, now: Date): 'today' | 'yesterday' | 'earlier' {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (at >= start) return 'today';
  if (at >= start - 86_400_000) return 'yesterday';
  return 'earlier';
}

// The session's own snapshots, its terminals and the browser tool's page.
export function useSessionActions(target: SessionTarget) {
  const queryClient = useQueryClient();
  return useMemo(() => {
    const changed = <T,>(fn: () => Promise<T>) =>
      attempt(async () => {
        try {
          return await fn();
        } finally {
          void queryClient.invalidateQueries({ queryKey: keys.snapshots });
        }
      });
    const root = target.projectRoot;
    const restore = (id: string) => (root ? agent.restoreProjectSnapshot(root, id) : agent.restoreSnapshot(id));
    return {
      rollback: () =>
        changed(async () => {
          if (!root) return agent.rollbackLatest();
          const [latest] = await sessionSnapshots(target);
          if (!latest) throw new Error('agentsvc: no snapshot to roll back to');
          return restore(latest.id);
        }),
      restoreSnapshot: (id: string) => changed(() => restore(id)),
      deleteSnapshot: (id: string) =>
        changed(async () => {
          await makeActive(target);
          await agent.deleteSnapshot(id);
        }),
      diff: (id: string, path: string) => attempt(() => (root ? agent.diffProjectSnapshot(root, id, path) : agent.diffSnapshot(id, path))),
      terminalWrite: (id: string, input: string) => attempt(() => agent.terminalWrite(id, input)),
      openBrowser: (url: string) => attempt(() => agent.browserOpenExternal(url)),
      currentBrowserUrl: () => attempt(agent.browserCurrentUrl),
      overrideSummary: (seq: number, summary: string) =>
        attempt(async () => {
          await makeActive(target);
          await agent.overrideCompactSummary(seq, summary);
        }),
    };
  }, [queryClient, target]);
}

const PASTE_LIMIT = 10 * 1024 * 1024;

function base64(buf: ArrayBuffer): string {
  const bytes = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// A pasted file saved by the agent service; its path is what gets attached.
export async function pasteAttachment(file: File): Promise<{ path?: string; tooLarge?: boolean; error?: unknown }> {
  if (file.size > PASTE_LIMIT) return { tooLarge: true };
  try {
    const path = await agent.saveClipboardAttachment(clipboardName(file.name, file.type), file.type, base64(await file.arrayBuffer()));
    return { path };
  } catch (error) {
    if (/attachment_too_large/i.test(text(error instanceof Error ? error.message : error))) return { tooLarge: true };
    return { error };
  }
}

export async function notifyDesktop(title: string, body: string, sound: boolean) {
  try {
    await sendDesktopNotification(title, body);
  } catch (err) {
    console.warn('desktop notification failed', err);
  }
  if (!sound) return;
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 880;
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.2);
    osc.onended = () => void ctx.close();
  } catch (err) {
    console.warn('notification tone failed', err);
  }
}

