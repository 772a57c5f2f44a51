import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Alert, Box, Button, Drawer, Typography } from '@mui/material';
import TuneRounded from '@mui/icons-material/TuneRounded';
import { useI18n } from '../frame/appearance';
import { useAuth } from '../frame/auth';
import { neutralised } from '../hooks/session/approval';
import { useErrorNotice, useNotices } from '../frame/notices';
import { usePreferences } from '../frame/preferences';
import { useRouter } from '../frame/router';
import type { PageProps } from '../frame/routes';
import { classifyError } from '../errors/classify';
import { useProjects, useModelModes } from '../hooks/projects';
import { LIVE_BOUND, notifyDesktop, useDiagnosisSession, useSessionActions, useToolMode } from '../hooks/diagnosis';
import { presentedAuthz, shownStatus, type FileChange } from '../hooks/session/transcript';
import { ConfirmDialog } from './common';
import { Composer, ForkDialog } from './diagnosis/Composer';
import { SessionHeader } from './diagnosis/SessionHeader';
import { SidePanel } from './diagnosis/SidePanel';
import { SnapshotsDialog } from './diagnosis/Snapshots';
import { TranscriptPane } from './diagnosis/TranscriptPane';
import { useComposer } from './diagnosis/useComposer';
import { useStable } from './diagnosis/stable';
import { say } from './diagnosis/Transcript';
import type { QuestionDraft, SlashCommand } from '../hooks/session/stream';
import type { Project } from '../services/projects';

const FAMILIES = ['standard', 'reasoning', 'image'];
const NO_PROJECTS: Project[] = [];

const CONNECTION_LOST = ['server_unavailable', 'network_unreachable'];

const PAGE_SX = { display: 'flex', height: '100%', minHeight: 0 };
const MAIN_SX = { flex: 1, display: 'flex', flexDirection: 'column', minWidth: 0, p: 2 } as const;
const ASIDE_SX = { width: 300, flexShrink: 0, borderLeft: 1, borderColor: 'divider', p: 2, overflowY: 'auto', display: { xs: 'none', md: 'block' } } as const;
const OPEN_PANEL_SX = { display: { xs: 'inline-flex', md: 'none' } };
const DRAWER_SX = { display: { md: 'none' } };
const DRAWER_PAPER_SX = { width: 'min(340px, 90vw)', p: 2 };
const CLOSE_PANEL_SX = { mb: 1 };

export default function DiagnosisPage({ params }: PageProps) {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const { checkConnection } = useAuth();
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
      if (kind === 'authz') void notifyDesktop(tr('diagnosis.notify.authzTitle'), tr('diagnosis.notify.authzBody', { tool: neutralised(detail) }), p.notifySound);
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

  const [confirmRevert, setConfirmRevert] = useState<FileChange | null>(null);
  const [forkOpen, setForkOpen] = useState(false);
  const [snapshotsOpen, setSnapshotsOpen] = useState(false);
  const composer = useComposer({
    session,
    projectRoot,
    modelFamily: familyShown,
    reasoningEffort: effort,
    template,
    clearTemplate: () => setTemplate(null),
    onFork: () => setForkOpen(true),
    onSnapshots: () => setSnapshotsOpen(true),
  });
  const { send, last, inputRef } = composer;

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
      if (out.ok && view.authz.length <= 1) inputRef.current?.focus();
    },
    [authz, session, view.authz.length, inputRef],
  );

  // Opening a session puts the focus in the input, unless a request of it took the focus.
  const openedOn = `${params.sessionId ?? ''}:${params.liveSessionId ?? ''}:${params.newSessionToken ?? ''}`;
  useEffect(() => {
    const a = document.activeElement;
    if (!a || a === document.body || !a.closest('[data-testid="page-diagnosis"]')) inputRef.current?.focus();
  }, [openedOn, inputRef]);

  // A start refused for want of a connection: the shared connection check decides. Only a
  // service that does not answer at all shows the page that says so; a refusal of the session
  // alone leaves the user here, with the card and Retry.
  const lostOn = useRef<unknown>(null);
  useEffect(() => {
    const e = view.error;
    if (!e || !e.code.startsWith('DIAGNOSIS_') || lostOn.current === e) return;
    lostOn.current = e;
    if (CONNECTION_LOST.includes(classifyError(e.message).category)) void checkConnection();
  }, [view.error, checkConnection]);

  const [panelOpen, setPanelOpen] = useState(false);

  // A search result opens the view on one message.
  const focusSeq = params.focusSeq ?? '';


  const title = view.title || params.sessionTitle || t('diagnosis.untitled');
  const busy = composer.starting || session.sending || (mode === 'attach' && session.attach !== 'attached');
  const retry =
    view.error && view.error.retryable && last && view.error.code.startsWith('DIAGNOSIS_') ? () => void send(last.text, last.attachments, true) : undefined;

  const openSnapshots = useStable(() => setSnapshotsOpen(true));
  const saveSummary = useStable(async (text: string) => {
    const r = await actions.overrideSummary(view.summary!.seq, text);
    if (r.error) {
      reportError(r.error);
      return false;
    }
    session.summaryEdited(text);
    notify('success', t('diagnosis.summary.saved'));
    return true;
  });
  const terminalInput = useStable(
    (id: string, data: string) =>
      void actions.terminalWrite(id, data).then((r) => {
        if (r.error) reportError(r.error);
      }),
  );
  const openBrowser = useStable(
    () =>
      void actions.openBrowser(view.browserUrl).then((r) => {
        if (r.error) reportError(r.error);
      }),
  );
  const onFamily = useStable((f: string) => void changeFamily(f));
  const onEffort = useStable((e: string) => void changeFamily(familyShown, e));
  const onToolMode = useStable(
    (m: string) =>
      void toolMode.change(m).then((r) => {
        if (r.error) reportError(r.error);
      }),
  );
  const onRetryAttach = useStable(() => void session.retryAttach());
  const onBackToHistory = useStable(() => navigate('sessions'));
  const openPanel = useStable(() => setPanelOpen(true));
  const headerExtra = useMemo(
    () => (
      <Button size="small" startIcon={<TuneRounded />} onClick={openPanel} aria-haspopup="dialog" sx={OPEN_PANEL_SX} data-testid="open-side-panel">
        {t('diagnosis.panel.open')}
      </Button>
    ),
    [openPanel, t],
  );
  const onCommand = useStable((c: SlashCommand) => void composer.runCommand(c));
  const onAttach = useStable(() => void composer.pickFiles());
  const onDetach = useStable((path: string) => composer.detach(path));
  const onSend = useStable(() => void send());
  const onSteer = useStable(() => void composer.steer());
  const openFork = useStable(() => setForkOpen(true));
  const onStop = useStable(() => void composer.stop());
  const projectList = projects.data ?? NO_PROJECTS;
  const closeTemplate = useStable(() => setTemplate(null));
  const banner = useMemo(
    () =>
      template && (
        <Alert severity="info" onClose={closeTemplate} data-testid="template-applied">
          {t('diagnosis.templateApplied', { title: template.title })}
        </Alert>
      ),
    [template, closeTemplate, t],
  );
  const onAnswerQuestion = useStable(
    (callId: string, drafts: Record<string, QuestionDraft> | null) =>
      void session.answerQuestion(callId, drafts).then((r) => {
        if (r.error) reportError(r.error);
        // The card stays as answered; the user goes on writing.
        else inputRef.current?.focus();
      }),
  );
  const onAnswerAuthz = useStable((d: 'once' | 'session' | 'deny') => void answerAuthz(d));
  const onRetry = useStable(() => retry?.());

  // The panel, the drawer and the dialog as elements that stay the same while the transcript
  // streams: React passes over an element it was given before.
  // From the moment Send is pressed: the check that the service answers comes first.
  const status = composer.reaching && !running ? 'connecting' : shownStatus(view);
  const saved = mode === 'saved';
  const sidePanel = useMemo(
    () => (
      <SidePanel
        status={status}
        info={view.info}
        context={view.context}
        usage={view.usage}
        goals={view.goals}
        tasks={view.tasks}
        fileChanges={view.fileChanges}
        summary={view.summary}
        terminal={view.terminal}
        browserUrl={view.browserUrl}
        projectRoot={projectRoot}
        toolMode={toolMode.mode}
        toolOverrides={toolMode.overrides}
        saved={saved}
        onRevert={setConfirmRevert}
        onSnapshots={openSnapshots}
        onSaveSummary={saveSummary}
        onTerminalInput={terminalInput}
        onOpenBrowser={openBrowser}
      />
    ),
    [
      status,
      view.info,
      view.context,
      view.usage,
      view.goals,
      view.tasks,
      view.fileChanges,
      view.summary,
      view.terminal,
      view.browserUrl,
      projectRoot,
      toolMode.mode,
      toolMode.overrides,
      saved,
      openSnapshots,
      saveSummary,
      terminalInput,
      openBrowser,
    ],
  );
  const aside = useMemo(
    () => (
      <Box component="aside" aria-label={t('diagnosis.info.title')} sx={ASIDE_SX}>
        {sidePanel}
      </Box>
    ),
    [sidePanel, t],
  );
  const closePanel = useStable(() => setPanelOpen(false));
  const drawer = useMemo(
    () => (
      <Drawer
        anchor="right"
        open={panelOpen}
        onClose={closePanel}
        sx={DRAWER_SX}
        slotProps={{ paper: { sx: DRAWER_PAPER_SX, 'aria-label': t('diagnosis.info.title') } as object }}
      >
        <Box data-testid="side-panel-drawer">
          <Button size="small" onClick={closePanel} sx={CLOSE_PANEL_SX}>
            {t('diagnosis.panel.close')}
          </Button>
          {sidePanel}
        </Box>
      </Drawer>
    ),
    [panelOpen, closePanel, sidePanel, t],
  );
  const onConfirmRevert = useStable(() => confirmRevert && void revert(confirmRevert));
  const onCloseRevert = useStable(() => setConfirmRevert(null));
  const confirmDialog = useMemo(
    () => (
      <ConfirmDialog
        open={!!confirmRevert}
        text={t('diagnosis.files.confirm', { path: confirmRevert?.path ?? '' })}
        confirmLabel={t('diagnosis.files.revert')}
        tone="danger"
        onConfirm={onConfirmRevert}
        onClose={onCloseRevert}
      />
    ),
    [confirmRevert, onConfirmRevert, onCloseRevert, t],
  );

  return (
    <Box
      sx={PAGE_SX}
      data-testid="page-diagnosis"
      data-status={view.status}
      data-shown-status={status}
    >
      <Box sx={MAIN_SX}>
        <SessionHeader
          title={title}
          connection={view.connection}
          running={running}
          attach={session.attach}
          projects={projectList}
          projectId={project?.id ?? ''}
          projectLocked={mode !== 'new' && mode !== 'active'}
          onProject={setProjectId}
          family={familyShown}
          families={familyOptions}
          onFamily={onFamily}
          effort={effort}
          onEffort={onEffort}
          toolMode={toolMode.mode}
          onToolMode={onToolMode}
          onRetryAttach={onRetryAttach}
          onBackToHistory={onBackToHistory}
          status={status}
          extra={headerExtra}
        />
        {!LIVE_BOUND && <Alert severity="info">{t('diagnosis.notInBuild')}</Alert>}
        <TranscriptPane
          key={openedOn}
          messages={view.messages}
          questions={view.questions}
          error={view.error}
          turnLimit={view.turnLimit}
          focusSeq={focusSeq}
          authz={authz}
          authzCount={view.authz.length}
          banner={banner}
          onAnswerQuestion={onAnswerQuestion}
          onAnswerAuthz={onAnswerAuthz}
          onRetry={retry ? onRetry : undefined}
        />
        {(composer.reaching || view.requestStatus) && (
          <Typography variant="caption" color="text.secondary" data-testid="request-status" sx={{ mt: 0.5 }}>
            {composer.reaching ? t('diagnosis.reaching') : say(t, view.requestStatus!)}
          </Typography>
        )}
        <Composer
          input={composer.input}
          onInput={composer.setInput}
          onKeyDown={composer.onInputKey}
          onPaste={composer.onInputPaste}
          commands={composer.matches}
          onCommand={onCommand}
          attachments={composer.attachments}
          onAttach={onAttach}
          onDetach={onDetach}
          running={running}
          position={composer.position}
          onPosition={composer.setPosition}
          sendDisabled={busy || !LIVE_BOUND}
          continuing={view.turnLimit && !composer.input.trim()}
          onSend={onSend}
          onSteer={onSteer}
          onFork={openFork}
          onStop={onStop}
          inputRef={inputRef}
        />
      </Box>
      {aside}
      {drawer}
      {confirmDialog}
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
