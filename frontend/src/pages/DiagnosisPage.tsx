import { useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Alert, Box, Button, Drawer, Typography } from '@mui/material';
import TuneRounded from '@mui/icons-material/TuneRounded';
import { useI18n } from '../frame/appearance';
import { useAuth } from '../frame/auth';
import { useLiveSessions } from '../frame/liveSessions';
import { useErrorNotice, useNotices } from '../frame/notices';
import { usePreferences } from '../frame/preferences';
import { useRouter } from '../frame/router';
import type { PageProps } from '../frame/routes';
import { OpenMultipleFilesDialog } from '../runtime';
import { classifyError, describeError } from '../errors/classify';
import { useProjects, useModelModes } from '../hooks/projects';
import { keys } from '../hooks/queryClient';
import {
  LIVE_BOUND,
  freshConnection,
  notifyDesktop,
  pasteAttachment,
  useCommandMenu,
  useDiagnosisSession,
  useSessionActions,
  useToolMode,
} from '../hooks/diagnosis';
import { matchingCommands, type SlashCommand } from '../hooks/session/stream';
import { presentedAuthz, shownStatus, type FileChange } from '../hooks/session/transcript';
import { ConfirmDialog } from './common';
import { Composer, ForkDialog } from './diagnosis/Composer';
import { SessionHeader } from './diagnosis/SessionHeader';
import { SidePanel } from './diagnosis/SidePanel';
import { SnapshotsDialog } from './diagnosis/Snapshots';
import { TranscriptPane } from './diagnosis/TranscriptPane';
import { say } from './diagnosis/Transcript';

const FAMILIES = ['standard', 'reasoning', 'image'];

const CONNECTION_LOST = ['server_unavailable', 'network_unreachable'];

export default function DiagnosisPage({ params }: PageProps) {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const queryClient = useQueryClient();
  const { markEnded } = useLiveSessions();
  const { identity } = useAuth();
  const { notify } = useNotices();
  const reportError = useErrorNotice();
  const { prefs } = usePreferences();
  const projects = useProjects();
  const modes = useModelModes();

  const notifyRef = useRef({ prefs, t });
  notifyRef.current = { prefs, t };
  const session = useDiagnosisSession(params, {
    t,
    notify: (kind, detail) => {
      const { prefs: p, t: tr } = notifyRef.current;
      if (!p.desktopNotify) return;
      if (kind === 'authz') void notifyDesktop(tr('diagnosis.notify.authzTitle'), tr('diagnosis.notify.authzBody', { tool: detail }), p.notifySound);
      else
        void notifyDesktop(
          tr('diagnosis.notify.finishedTitle'),
          detail ? tr('diagnosis.notify.endedBody', { reason: detail }) : tr('diagnosis.notify.finishedBody'),
          p.notifySound,
        );
    },
  });
  const { view, running, mode } = session;
  const actions = useSessionActions(session.target);
  const toolMode = useToolMode();

  // The project: from the route for a new session, else the one the session ran in.
  const [projectId, setProjectId] = useState(params.projectId ?? '');
  useEffect(() => {
    setProjectId(params.projectId ?? '');
  }, [params.projectId]);
  const project = projects.data?.find((p) => p.id === projectId) ?? projects.data?.find((p) => p.path === session.projectRoot);
  const projectRoot = project?.path ?? session.projectRoot;

  const [family, setFamily] = useState('');
  const [effort, setEffort] = useState('');
  const familyShown = family || view.info.modelFamily || project?.defaultModelFamily || 'standard';
  // Families by their names in the user's language; the service's model modes by theirs.
  const familyOptions = useMemo(() => {
    const named = new Map<string, string>(FAMILIES.map((f) => [f, t(`diagnosis.families.${f}`)]));
    for (const m of modes.data ?? []) {
      if (named.has(m.key)) continue;
      named.set(m.key, (locale === 'zh-CN' ? m.nameZh || m.nameEn : m.nameEn || m.nameZh) || m.key);
    }
    if (!named.has(familyShown)) named.set(familyShown, familyShown);
    return [...named].map(([value, label]) => ({ value, label }));
  }, [modes.data, t, locale, familyShown]);

  // A template applies once per token.
  const [template, setTemplate] = useState<{ title: string; prompt: string } | null>(null);
  const appliedToken = useRef('');
  useEffect(() => {
    const token = params.templateToken ?? '';
    if (!token || token === appliedToken.current || !params.templatePrompt) return;
    appliedToken.current = token;
    setTemplate({ title: params.templateTitle ?? '', prompt: params.templatePrompt });
  }, [params.templateToken, params.templatePrompt, params.templateTitle]);

  const [input, setInput] = useState('');
  const [attachments, setAttachments] = useState<string[]>([]);
  const [position, setPosition] = useState<'front' | 'back'>('back');
  const [last, setLast] = useState<{ text: string; attachments: string[] } | null>(null);
  const [confirmRevert, setConfirmRevert] = useState<FileChange | null>(null);
  const [forkOpen, setForkOpen] = useState(false);
  const [snapshotsOpen, setSnapshotsOpen] = useState(false);
  const commands = useCommandMenu(projectRoot);
  const matches = useMemo(() => matchingCommands(commands, input.trim()), [commands, input]);

  const systemSay = (key: string, p?: Record<string, string | number>) => session.addSystem(t(key, p));
  const composer = useRef<HTMLTextAreaElement>(null);
  const focusComposer = () => composer.current?.focus();

  // One send at a time: the mark is set before the first await, so a double click, a second
  // Enter or a held Space finds it, and the button stays disabled until the start returned.
  const sendingNow = useRef(false);
  const [starting, setStarting] = useState(false);
  const send = async (text = input, files = attachments) => {
    if (sendingNow.current || running) return;
    sendingNow.current = true;
    setStarting(true);
    try {
      await sendChecked(text, files);
    } finally {
      sendingNow.current = false;
      setStarting(false);
    }
  };

  const sendChecked = async (text: string, files: string[]) => {
    if (mode === 'attach' && session.attach !== 'attached') return;
    if (!projectRoot) return notify('warning', t('diagnosis.needProject'));
    if (!text.trim() && files.length === 0 && !view.turnLimit && !template) return notify('warning', t('diagnosis.needPrompt'));
    if (!identity) {
      systemSay('diagnosis.needLogin');
      return navigate('auth-required');
    }
    const reach = await freshConnection();
    if (reach === 'signed_out') {
      systemSay('diagnosis.needLogin');
      return navigate('auth-required');
    }
    if (reach === 'disconnected') {
      notify('error', t('diagnosis.unreachable'));
      return navigate('server-disconnected');
    }
    setLast({ text, attachments: files });
    const out = await session.send({ text, attachments: files, projectRoot, modelFamily: familyShown, reasoningEffort: effort, template });
    if (out.ok) {
      setInput('');
      setAttachments([]);
      setTemplate(null);
      return;
    }
    if (out.error) {
      const d = describeError(t, out.error);
      systemSay('diagnosis.startFailed', { action: d.sentence, detail: d.details });
      const c = classifyError(out.error).category;
      if (c === 'server_unavailable' || c === 'network_unreachable') navigate('server-disconnected');
    }
  };

  const steeringNow = useRef(false);
  const steer = async () => {
    const text = input.trim();
    if (!text || steeringNow.current) return;
    steeringNow.current = true;
    const files = attachments;
    setInput('');
    setAttachments([]);
    try {
      const out = await session.steer(text, position, files);
      if (out.ok) return;
      if (out.error && /no active (live )?session|not running/i.test(String((out.error as Error).message ?? out.error))) {
        session.markEnded();
        await send(text, files);
        return;
      }
      // Not taken: what the user wrote is back in the input.
      setInput((now) => now || text);
      setAttachments((now) => (now.length > 0 ? now : files));
      if (out.error) reportError(out.error);
    } finally {
      steeringNow.current = false;
    }
  };

  const stop = async () => {
    const out = await session.stop();
    if (out.error) return reportError(out.error);
    // The list learns it now: its next answer may have been made before the stop reached it.
    markEnded(session.target.clientSessionId, 'canceled');
    void queryClient.invalidateQueries({ queryKey: keys.liveSessions });
    void queryClient.invalidateQueries({ queryKey: keys.history });
    focusComposer();
  };

  const runCommand = async (c: SlashCommand) => {
    setInput('');
    if (c.name === '/fork') return setForkOpen(true);
    if (c.name === '/rollback' || c.name === '/snapshot') return setSnapshotsOpen(true);
    setInput(c.prompt);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (matches.length > 0) return void runCommand(matches[0]);
    void (running ? steer() : send());
  };

  const onPaste = async (e: ClipboardEvent) => {
    const files = [...e.clipboardData.files];
    if (files.length === 0) return;
    e.preventDefault();
    if (!projectRoot) return notify('warning', t('diagnosis.needProject'));
    for (const f of files) {
      if (f.size === 0) continue;
      const r = await pasteAttachment(f);
      if (r.path) setAttachments((a) => (a.includes(r.path!) ? a : [...a, r.path!]));
      else if (r.tooLarge) notify('error', t('diagnosis.pasteTooLarge', { limit: '10 MB' }));
      else if (r.error) reportError(r.error);
    }
  };

  // The input keeps its props while the transcript streams (see Composer).
  const keyHandlers = useRef({ onKey, onPaste });
  keyHandlers.current = { onKey, onPaste };
  const onInputKey = useCallback((e: KeyboardEvent) => keyHandlers.current.onKey(e), []);
  const onInputPaste = useCallback((e: ClipboardEvent) => void keyHandlers.current.onPaste(e), []);

  const pickFiles = async () => {
    try {
      const picked = await OpenMultipleFilesDialog({ title: t('diagnosis.attach') });
      setAttachments((a) => [...a, ...picked.filter((p) => !a.includes(p))]);
    } catch (err) {
      reportError(err);
    }
  };

  const revert = async (f: FileChange) => {
    const r = await session.revert(f);
    if (r.error) return reportError(r.error);
    notify('success', r.changed ? t('diagnosis.files.reverted', { path: f.path }) : t('diagnosis.files.nothing', { path: f.path }));
  };

  const changeFamily = async (value: string, newEffort = effort) => {
    setFamily(value);
    setEffort(newEffort);
    const out = await session.configure(value, newEffort);
    if (out.error) reportError(out.error);
  };

  const authz = presentedAuthz(view);
  const answerAuthz = useCallback(
    async (decision: 'once' | 'session' | 'deny') => {
      if (!authz) return;
      const out = await session.answerAuthz(authz, decision);
      // The next request takes the focus itself; after the last one the input has it.
      if (out.ok && view.authz.length <= 1) composer.current?.focus();
    },
    [authz, session, view.authz.length],
  );

  // Opening a session puts the focus in the input, unless a request of it took the focus.
  const openedOn = `${params.sessionId ?? ''}:${params.liveSessionId ?? ''}:${params.newSessionToken ?? ''}`;
  useEffect(() => {
    const a = document.activeElement;
    if (!a || a === document.body || !a.closest('[data-testid="page-diagnosis"]')) composer.current?.focus();
  }, [openedOn]);

  // A start the service refused for want of a connection shows the page that says so.
  const lostOn = useRef<unknown>(null);
  useEffect(() => {
    const e = view.error;
    if (!e || e.cause === undefined || !e.code.startsWith('DIAGNOSIS_') || lostOn.current === e) return;
    lostOn.current = e;
    if (CONNECTION_LOST.includes(classifyError(e.message).category)) navigate('server-disconnected');
  }, [view.error, navigate]);

  const [panelOpen, setPanelOpen] = useState(false);

  // A search result opens the view on one message.
  const focused = useRef('');
  const focusSeq = params.focusSeq ?? '';
  useEffect(() => {
    if (!focusSeq || focused.current === focusSeq) return;
    const el = document.querySelector(`[data-testid="page-diagnosis"] [data-seq="${CSS.escape(focusSeq)}"]`);
    if (!el) return;
    focused.current = focusSeq;
    el.scrollIntoView({ block: 'center' });
  }, [focusSeq, view.messages.length]);

  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focusSeq) end.current?.scrollIntoView?.({ block: 'end' });
  }, [focusSeq, view.messages.length, view.authz.length, view.questions.length]);

  const title = view.title || params.sessionTitle || t('diagnosis.untitled');
  const busy = starting || session.sending || (mode === 'attach' && session.attach !== 'attached');
  const retry = view.error && view.error.retryable && last && view.error.code.startsWith('DIAGNOSIS_') ? () => void send(last.text, last.attachments) : undefined;

  const sidePanel = (
    <SidePanel
      view={view}
      projectRoot={projectRoot}
      toolMode={toolMode.mode}
      toolOverrides={toolMode.overrides}
      saved={mode === 'saved'}
      onRevert={setConfirmRevert}
      onSnapshots={() => setSnapshotsOpen(true)}
      onSaveSummary={async (text) => {
        const r = await actions.overrideSummary(view.summary!.seq, text);
        if (r.error) {
          reportError(r.error);
          return false;
        }
        session.summaryEdited(text);
        notify('success', t('diagnosis.summary.saved'));
        return true;
      }}
      onTerminalInput={(id, data) =>
        void actions.terminalWrite(id, data).then((r) => {
          if (r.error) reportError(r.error);
        })
      }
      onOpenBrowser={() =>
        void actions.openBrowser(view.browserUrl).then((r) => {
          if (r.error) reportError(r.error);
        })
      }
    />
  );

  return (
    <Box
      sx={{ display: 'flex', height: '100%', minHeight: 0 }}
      data-testid="page-diagnosis"
      data-status={view.status}
      data-shown-status={shownStatus(view)}
    >
      <Box sx={{ flex: 1, display: 'flex', flexDirection: 'column', minWidth: 0, p: 2 }}>
        <SessionHeader
          title={title}
          view={view}
          running={running}
          attach={session.attach}
          projects={projects.data ?? []}
          projectId={project?.id ?? ''}
          projectLocked={mode !== 'new' && mode !== 'active'}
          onProject={setProjectId}
          family={familyShown}
          families={familyOptions}
          onFamily={(f) => void changeFamily(f)}
          effort={effort}
          onEffort={(e) => void changeFamily(familyShown, e)}
          toolMode={toolMode.mode}
          onToolMode={(m) =>
            void toolMode.change(m).then((r) => {
              if (r.error) reportError(r.error);
            })
          }
          onRetryAttach={() => void session.retryAttach()}
          onBackToHistory={() => navigate('sessions')}
          status={shownStatus(view)}
          extra={
            <Button
              size="small"
              startIcon={<TuneRounded />}
              onClick={() => setPanelOpen(true)}
              aria-haspopup="dialog"
              sx={{ display: { xs: 'inline-flex', md: 'none' } }}
              data-testid="open-side-panel"
            >
              {t('diagnosis.panel.open')}
            </Button>
          }
        />
        {!LIVE_BOUND && <Alert severity="info">{t('diagnosis.notInBuild')}</Alert>}
        <TranscriptPane
          view={view}
          authz={authz}
          endRef={end}
          banner={
            template && (
              <Alert severity="info" onClose={() => setTemplate(null)} data-testid="template-applied">
                {t('diagnosis.templateApplied', { title: template.title })}
              </Alert>
            )
          }
          onAnswerQuestion={(callId, drafts) =>
            void session.answerQuestion(callId, drafts).then((r) => {
              if (r.error) reportError(r.error);
            })
          }
          onAnswerAuthz={(d) => void answerAuthz(d)}
          onRetry={retry}
        />
        {view.requestStatus && (
          <Typography variant="caption" color="text.secondary" data-testid="request-status" sx={{ mt: 0.5 }}>
            {say(t, view.requestStatus)}
          </Typography>
        )}
        <Composer
          input={input}
          onInput={setInput}
          onKeyDown={onInputKey}
          onPaste={onInputPaste}
          commands={matches}
          onCommand={(c) => void runCommand(c)}
          attachments={attachments}
          onAttach={() => void pickFiles()}
          onDetach={(a) => setAttachments((x) => x.filter((y) => y !== a))}
          running={running}
          position={position}
          onPosition={setPosition}
          sendDisabled={busy || !LIVE_BOUND}
          continuing={view.turnLimit && !input.trim()}
          onSend={() => void send()}
          onSteer={() => void steer()}
          onFork={() => setForkOpen(true)}
          onStop={() => void stop()}
          inputRef={composer}
        />
      </Box>
      <Box
        component="aside"
        aria-label={t('diagnosis.info.title')}
        sx={{ width: 300, flexShrink: 0, borderLeft: 1, borderColor: 'divider', p: 2, overflowY: 'auto', display: { xs: 'none', md: 'block' } }}
      >
        {sidePanel}
      </Box>
      <Drawer
        anchor="right"
        open={panelOpen}
        onClose={() => setPanelOpen(false)}
        sx={{ display: { md: 'none' } }}
        slotProps={{ paper: { sx: { width: 'min(340px, 90vw)', p: 2 }, 'aria-label': t('diagnosis.info.title') } as object }}
      >
        <Box data-testid="side-panel-drawer">
          <Button size="small" onClick={() => setPanelOpen(false)} sx={{ mb: 1 }}>
            {t('diagnosis.panel.close')}
          </Button>
          {sidePanel}
        </Box>
      </Drawer>
      <ConfirmDialog
        open={!!confirmRevert}
        text={t('diagnosis.files.confirm', { path: confirmRevert?.path ?? '' })}
        confirmLabel={t('diagnosis.files.revert')}
        tone="danger"
        onConfirm={() => confirmRevert && void revert(confirmRevert)}
        onClose={() => setConfirmRevert(null)}
      />
      {snapshotsOpen && <SnapshotsDialog target={session.target} onClose={() => setSnapshotsOpen(false)} />}
      {forkOpen && (
        <ForkDialog
          onClose={() => setForkOpen(false)}
          onFork={async (prompt, inherit) => {
            const r = await session.fork(prompt, inherit);
            if (r.error) reportError(r.error);
          }}
        />
      )}
    </Box>
  );
}
