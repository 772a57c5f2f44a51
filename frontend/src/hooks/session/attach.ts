// The session a view shows: opening it in its mode (a saved transcript, an attach to a live
// session, a new one), the session's events folded into the view state, and what the command and
// interaction hooks share of it. Late answers of a superseded opening are dropped by generation.
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { flushSync } from 'react-dom';
import { useQueryClient } from '@tanstack/react-query';
import * as agent from '../../services/agent';
import { getSessionDetail, latestContextSummary, type HistoryMessage, type HistorySession } from '../../services/history';
import { eventRecord } from '../../services/events';
import { text, type Rec } from '../../services/normalize';
import { on } from '../../runtime';
import { keys } from '../queryClient';
import {
  Deduper,
  FrameBatch,
  TextResequencer,
  canonicalStatus,
  eventKey,
  isFinal,
  eventVerdict,
  heldForSession,
  toTextPiece,
  type RunStatus,
  type ViewMode,
} from './stream';
import {
  addSystem,
  addUser,
  storedFileChanges,
  storedToolCall,
  applyEvent,
  applyText,
  closeTurn,
  emptyView,
  toSummary,
  viewRunning,
  type Block,
  type Message,
  type RuntimeInfo,
  type ViewState,
} from './transcript';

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
  // A block goes to the assistant turn it follows, else to a turn of its own.
  const toTurn = (block: Block) => {
    const last = s.messages[s.messages.length - 1];
    if (last?.kind === 'assistant') {
      s = { ...s, messages: [...s.messages.slice(0, -1), { ...last, blocks: [...last.blocks, block] }] };
      return;
    }
    const turn: Message = { id: `msg-${s.counter + 1}`, kind: 'assistant', text: '', blocks: [block], queued: false };
    s = { ...s, counter: s.counter + 1, messages: [...s.messages, turn] };
  };
  for (const m of messages) {
    const before = s.messages.length;
    // A tool result is kept as a system message with the call and its outcome in a block.
    const calls = m.role === 'system' ? m.contentBlocks.filter((b) => b.kind === 'tool').map((b) => storedToolCall(b.text)) : [];
    if (calls.length > 0 && calls.every(Boolean)) {
      for (const call of calls) toTurn({ type: 'tool', call: call! });
    } else if (m.role === 'user') s = addUser(s, m.content);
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

// What the information panel shows of a stored session's run: its times and how it ended, and
// the calls its transcript holds.
export function storedRunInfo(session: HistorySession, status: RunStatus, view: ViewState): Partial<RuntimeInfo> {
  const calls = view.messages.flatMap((m) => m.blocks).flatMap((b) => (b.type === 'tool' ? [b.call] : []));
  const final = isFinal(status);
  return {
    startedAt: session.createdAt,
    endedAt: session.endedAt || (final ? session.updatedAt : 0),
    endReason: final ? status : '',
    toolCalls: calls.length,
    failedToolCalls: calls.filter((c) => !c.ok).length,
    lastTool: calls.at(-1)?.tool ?? '',
  };
}

export interface Outcome {
  ok: boolean;
  error?: unknown;
}

export interface SessionHooks {
  notify(kind: 'finished' | 'authz', detail: string): void;
  t(key: string, params?: Record<string, string | number>): string;
}

// What the command and interaction hooks share with the attach hook: the view's state, the
// batch its updates go through and the references that say which session the view shows.
export interface SessionCore {
  mode: ViewMode;
  view: ViewState;
  running: boolean;
  attach: AttachState;
  projectRoot: string;
  setProjectRoot(root: string): void;
  clientId: string;
  updates: FrameBatch<ViewState>;
  // Bumped on every opening; an answer of an older one is dropped.
  generation: MutableRefObject<number>;
  // The client session id events must carry, once known.
  client: MutableRefObject<string>;
  // A start or an attach is waiting for its answer: events are held meanwhile.
  pending: MutableRefObject<boolean>;
  held: MutableRefObject<Array<{ name: string; payload: Rec }>>;
  // The saved session the view was opened on, and whether a run ended in this view: either
  // makes the next request a continuation.
  savedId: MutableRefObject<string>;
  endedHere: MutableRefObject<boolean>;
  hooks: MutableRefObject<SessionHooks>;
  adoptClient(id: string): void;
  flushTexts(): void;
  replayHeld(): void;
  // Whether the events held for the session include a text piece.
  heldWords(clientSessionId: string): boolean;
  retryAttach(): Promise<void>;
}

export function useSessionAttach(params: DiagnosisParams, hooks: SessionHooks): SessionCore {
  const mode = viewMode(params);
  const queryClient = useQueryClient();
  const [view, setRawView] = useState<ViewState>(emptyView);
  const updates = useRef(new FrameBatch<ViewState>(setRawView, startTransition));
  const [attach, setAttach] = useState<AttachState>('idle');
  const [projectRoot, setProjectRoot] = useState('');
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

  // The status last drawn. A run's first words are drawn at once: in a transition they wait
  // behind every other update the start brings (the call's answer, the live list), while a burst
  // of later pieces still folds into one frame. At once means in the event's own task: scheduled,
  // the render waits behind the frame the start's earlier updates asked for.
  const drawnStatus = useRef<RunStatus>(view.status);
  drawnStatus.current = view.status;

  const applyPieces = useCallback((pieces: ReturnType<TextResequencer['flush']>) => {
    if (pieces.length === 0) return;
    const apply = (s: ViewState) => pieces.reduce(applyText, s);
    if (drawnStatus.current === 'connecting' || drawnStatus.current === 'requesting') flushSync(() => updates.current.now(apply));
    else updates.current.later(apply);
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

  const adoptClient = useCallback((id: string) => {
    // Each run numbers its texts from 1: a view that goes on to the next run of its session (a
    // request asked after the last one ended) counts afresh, or the new run's words would be
    // taken for ones already shown.
    if (id !== client.current) texts.current.restart(1);
    client.current = id;
    setClientId(id);
  }, []);

  // Replays a live snapshot through the same handlers as live events.
  const adopt = useCallback(
    (snap: agent.LiveSnapshot) => {
      adoptClient(snap.clientSessionId);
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
    [handle, adoptClient],
  );

  const replayHeld = useCallback(() => {
    const mine = heldForSession(held.current, client.current);
    held.current = [];
    for (const e of mine) handle(e.name, e.payload);
  }, [handle]);

  const heldWords = useCallback((id: string) => heldForSession(held.current, id).some((e) => e.name === 'diag:text'), []);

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
    adoptClient('');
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
          const fileChanges = storedFileChanges(changes);
          const status = canonicalStatus(detail.session.status) ?? 'interrupted';
          updates.current.now({
            ...s,
            status,
            title: detail.session.title,
            serverSessionId: detail.session.serverSessionId || detail.session.id,
            requestStatus: { key: 'diagnosis.contextRestored' },
            fileChanges,
            summary: summary ? toSummary(summary) : null,
            info: { ...s.info, ...storedRunInfo(detail.session, status, s), modelFamily: detail.session.modelFamily || 'standard' },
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

  const flushTexts = useCallback(() => applyPieces(texts.current.flush()), [applyPieces]);
  const running = viewRunning(view);

  return useMemo(
    () => ({
      mode,
      view,
      running,
      attach,
      projectRoot,
      setProjectRoot,
      clientId,
      updates: updates.current,
      generation,
      client,
      pending,
      held,
      savedId,
      endedHere,
      hooks: hooksRef,
      adoptClient,
      flushTexts,
      replayHeld,
      heldWords,
      retryAttach: doAttach,
    }),
    [mode, view, running, attach, projectRoot, clientId, adoptClient, flushTexts, replayHeld, heldWords, doAttach],
  );
}
