import { memo, useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import {
  Alert,
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControl,
  IconButton,
  InputLabel,
  List,
  ListItemButton,
  ListItemText,
  ListSubheader,
  MenuItem,
  Paper,
  Radio,
  RadioGroup,
  FormControlLabel,
  Select,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import AttachFileRounded from '@mui/icons-material/AttachFileRounded';
import CloseRounded from '@mui/icons-material/CloseRounded';
import { useI18n } from '../frame/appearance';
import { useAuth } from '../frame/auth';
import { useErrorNotice, useNotices } from '../frame/notices';
import { usePreferences } from '../frame/preferences';
import { useRouter } from '../frame/router';
import type { PageProps } from '../frame/routes';
import { OpenMultipleFilesDialog } from '../runtime';
import { classifyError, describeError } from '../errors/classify';
import { useProjects, useModelModes } from '../hooks/projects';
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
import { OFFERED_AUTHZ_MODES } from '../services/agent';
import { matchingCommands, type SlashCommand } from '../hooks/session/stream';
import { presentedAuthz, type FileChange } from '../hooks/session/transcript';
import { ConfirmDialog, PageHeader } from './common';
import { ApprovalCard, MessageView, QuestionCard, say } from './diagnosis/Transcript';
import { BrowserPanel, FileChangesPanel, InfoPanel, SummaryPanel, TerminalPanel } from './diagnosis/Panels';
import { SnapshotsDialog } from './diagnosis/Snapshots';

const FAMILIES = ['standard', 'reasoning', 'image'];
const EFFORTS = ['', 'low', 'medium', 'high'];

export default function DiagnosisPage({ params }: PageProps) {
  const { t } = useI18n();
  const { navigate } = useRouter();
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
  const familyOptions = useMemo(() => [...new Set([...FAMILIES, ...(modes.data ?? []).map((m) => m.key)])], [modes.data]);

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

  const send = async (text = input, files = attachments) => {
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

  const steer = async () => {
    const text = input.trim();
    if (!text) return;
    const out = await session.steer(text, position, attachments);
    if (out.ok) {
      setInput('');
      setAttachments([]);
    } else if (out.error && /no active (live )?session|not running/i.test(String((out.error as Error).message ?? out.error))) {
      session.markEnded();
      await send(text, attachments);
    } else if (out.error) reportError(out.error);
  };

  const stop = async () => {
    const out = await session.stop();
    if (out.error) reportError(out.error);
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

  // The input keeps its props while the transcript streams: measuring its height forces a layout
  // of the whole page, which a long transcript makes costly on every event.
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
      if (authz) await session.answerAuthz(authz, decision);
    },
    [authz, session],
  );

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
  const busy = session.sending || (mode === 'attach' && session.attach !== 'attached');
  const hasTerminal = view.terminal.length > 0;

  return (
    <Box sx={{ display: 'flex', height: '100%', minHeight: 0 }} data-testid="page-diagnosis" data-status={view.status}>
      <Box sx={{ flex: 1, display: 'flex', flexDirection: 'column', minWidth: 0, p: 2 }}>
        <PageHeader
          title={title}
          testId="diagnosis-title"
          actions={<Chip size="small" label={t(`diagnosis.status.${view.status}`)} data-testid="run-status" />}
        />
        {!LIVE_BOUND && <Alert severity="info">{t('diagnosis.notInBuild')}</Alert>}
        <Stack direction="row" spacing={1} sx={{ mb: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <FormControl size="small" sx={{ minWidth: 200 }} disabled={mode !== 'new' && mode !== 'active'}>
            <InputLabel id="diag-project">{t('diagnosis.project')}</InputLabel>
            <Select
              labelId="diag-project"
              label={t('diagnosis.project')}
              value={project?.id ?? ''}
              onChange={(e) => setProjectId(e.target.value)}
              data-testid="diagnosis-project"
            >
              {(projects.data ?? []).map((p) => (
                <MenuItem key={p.id} value={p.id}>
                  {p.name}
                </MenuItem>
              ))}
            </Select>
          </FormControl>
          <FormControl size="small" sx={{ minWidth: 140 }}>
            <InputLabel id="diag-family">{t('diagnosis.family')}</InputLabel>
            <Select labelId="diag-family" label={t('diagnosis.family')} value={familyShown} onChange={(e) => void changeFamily(e.target.value)}>
              {familyOptions.map((f) => (
                <MenuItem key={f} value={f}>
                  {f}
                </MenuItem>
              ))}
            </Select>
          </FormControl>
          <FormControl size="small" sx={{ minWidth: 120 }}>
            <InputLabel id="diag-effort">{t('diagnosis.effort')}</InputLabel>
            <Select labelId="diag-effort" label={t('diagnosis.effort')} value={effort} onChange={(e) => void changeFamily(familyShown, e.target.value)}>
              {EFFORTS.map((f) => (
                <MenuItem key={f || 'default'} value={f}>
                  {f ? t(`diagnosis.efforts.${f}`) : t('diagnosis.efforts.default')}
                </MenuItem>
              ))}
            </Select>
          </FormControl>
          <FormControl size="small" sx={{ minWidth: 180 }} disabled={!toolMode.mode}>
            <InputLabel id="diag-toolmode">{t('settings.authorization.mode')}</InputLabel>
            <Select
              labelId="diag-toolmode"
              label={t('settings.authorization.mode')}
              value={toolMode.mode}
              onChange={(e) =>
                void toolMode.change(e.target.value).then((r) => {
                  if (r.error) reportError(r.error);
                })
              }
            >
              {OFFERED_AUTHZ_MODES.map((m) => (
                <MenuItem key={m} value={m}>
                  {t(`settings.authorization.modes.${m}`)}
                </MenuItem>
              ))}
            </Select>
          </FormControl>
        </Stack>
        {session.attach === 'attaching' && <Alert severity="info">{t('diagnosis.attaching')}</Alert>}
        {running && view.connection.kind !== 'connected' && view.connection.kind !== 'terminal' && (
          <Alert severity={view.connection.kind === 'offline' ? 'warning' : 'info'} data-testid="connection-state">
            {t(`diagnosis.connection.${view.connection.kind}`, { attempt: view.connection.attempt })}
          </Alert>
        )}
        {session.attach === 'failed' && (
          <Alert
            severity="error"
            data-testid="attach-failed"
            action={
              <>
                <Button color="inherit" size="small" onClick={() => void session.retryAttach()}>
                  {t('diagnosis.retryConnection')}
                </Button>
                <Button color="inherit" size="small" onClick={() => navigate('sessions')}>
                  {t('diagnosis.backToHistory')}
                </Button>
              </>
            }
          >
            {t('diagnosis.attachFailed')}
          </Alert>
        )}
        <Box sx={{ flex: 1, overflowY: 'auto', minHeight: 0 }} role="log" aria-live="polite" aria-label={t('diagnosis.transcript')} data-testid="transcript">
          {template && (
            <Alert severity="info" onClose={() => setTemplate(null)} data-testid="template-applied">
              {t('diagnosis.templateApplied', { title: template.title })}
            </Alert>
          )}
          {view.messages.map((m) => (
            <MessageView key={m.id} message={m} />
          ))}
          {view.questions.map((q) => (
            <QuestionCard
              key={q.callId}
              item={q}
              onAnswer={(drafts) =>
                void session.answerQuestion(q.callId, drafts).then((r) => {
                  if (r.error) reportError(r.error);
                })
              }
            />
          ))}
          {authz && <ApprovalCard key={authz.key} item={authz} count={view.authz.length} onAnswer={(d) => void answerAuthz(d)} />}
          {view.error && (
            <Alert
              severity="error"
              data-testid="error-card"
              action={
                view.error.retryable && last && view.error.code.startsWith('DIAGNOSIS_') ? (
                  <Button color="inherit" size="small" onClick={() => void send(last.text, last.attachments)}>
                    {t('errors.retry')}
                  </Button>
                ) : undefined
              }
            >
              <strong>{view.error.code}</strong> {view.error.message}
            </Alert>
          )}
          {view.turnLimit && (
            <Alert severity="warning" data-testid="turn-limit">
              {t('diagnosis.turnLimit')}
            </Alert>
          )}
          <div ref={end} />
        </Box>
        {view.requestStatus && (
          <Typography variant="caption" color="text.secondary" data-testid="request-status" sx={{ mt: 0.5 }}>
            {say(t, view.requestStatus)}
          </Typography>
        )}
        <Paper variant="outlined" sx={{ mt: 1, p: 1, position: 'relative' }}>
          {matches.length > 0 && (
            <Paper elevation={4} sx={{ position: 'absolute', bottom: '100%', left: 0, right: 0, maxHeight: 240, overflowY: 'auto' }}>
              <List dense aria-label={t('diagnosis.commands.title')}>
                {(['builtin', 'skill', 'user'] as const).map((g) => {
                  const inGroup = matches.filter((c) => c.group === g);
                  if (inGroup.length === 0) return null;
                  return (
                    <Box key={g}>
                      <ListSubheader>{t(`diagnosis.commands.${g}`)}</ListSubheader>
                      {inGroup.map((c) => (
                        <ListItemButton key={`${g}:${c.name}`} onClick={() => void runCommand(c)}>
                          <ListItemText primary={c.name} secondary={c.description || undefined} />
                        </ListItemButton>
                      ))}
                    </Box>
                  );
                })}
              </List>
            </Paper>
          )}
          {attachments.length > 0 && (
            <Stack direction="row" spacing={1} sx={{ mb: 1, flexWrap: 'wrap' }}>
              {attachments.map((a) => (
                <Chip key={a} size="small" label={a.split('/').pop()} onDelete={() => setAttachments((x) => x.filter((y) => y !== a))} />
              ))}
            </Stack>
          )}
          <ComposerInput
            value={input}
            onChange={setInput}
            onKeyDown={onInputKey}
            onPaste={onInputPaste}
            placeholder={running ? t('diagnosis.steerPlaceholder') : t('diagnosis.placeholder')}
            label={t('diagnosis.input')}
          />
          <Stack direction="row" spacing={1} sx={{ mt: 1, alignItems: 'center', flexWrap: 'wrap' }}>
            <IconButton onClick={() => void pickFiles()} aria-label={t('diagnosis.attach')}>
              <AttachFileRounded />
            </IconButton>
            <Box sx={{ flex: 1 }} />
            {running ? (
              <>
                <FormControl size="small">
                  <Select
                    value={position}
                    onChange={(e) => setPosition(e.target.value as 'front' | 'back')}
                    inputProps={{ 'aria-label': t('diagnosis.steerMode') }}
                  >
                    <MenuItem value="back">{t('diagnosis.steerBack')}</MenuItem>
                    <MenuItem value="front">{t('diagnosis.steerFront')}</MenuItem>
                  </Select>
                </FormControl>
                <Button onClick={() => void steer()} disabled={!input.trim()} data-testid="diagnosis-steer">
                  {t('diagnosis.steer')}
                </Button>
                <Button onClick={() => setForkOpen(true)}>{t('diagnosis.fork')}</Button>
                <Button color="error" variant="outlined" onClick={() => void stop()} data-testid="diagnosis-stop">
                  {t('diagnosis.stop')}
                </Button>
              </>
            ) : (
              <Button variant="contained" onClick={() => void send()} disabled={busy || !LIVE_BOUND} data-testid="diagnosis-send">
                {view.turnLimit && !input.trim() ? t('diagnosis.continue') : t('diagnosis.send')}
              </Button>
            )}
          </Stack>
        </Paper>
      </Box>
      <Box
        component="aside"
        aria-label={t('diagnosis.info.title')}
        sx={{ width: 300, flexShrink: 0, borderLeft: 1, borderColor: 'divider', p: 2, overflowY: 'auto', display: { xs: 'none', md: 'block' } }}
      >
        <Typography variant="subtitle1" component="h2" sx={{ mb: 1 }}>
          {t('diagnosis.info.title')}
        </Typography>
        <InfoPanel view={view} projectRoot={projectRoot} toolMode={toolMode.mode} toolOverrides={toolMode.overrides} />
        <Typography variant="subtitle1" component="h2" sx={{ mt: 2, mb: 1 }}>
          {t('diagnosis.files.title')}
        </Typography>
        <FileChangesPanel changes={view.fileChanges} onRevert={setConfirmRevert} />
        {mode !== 'saved' && (
          <Button size="small" sx={{ mt: 1 }} onClick={() => setSnapshotsOpen(true)} data-testid="open-snapshots">
            {t('diagnosis.snapshots.title')}
          </Button>
        )}
        {view.summary && view.summary.text && (
          <>
            <Typography variant="subtitle1" component="h2" sx={{ mt: 2, mb: 1 }}>
              {t('diagnosis.summary.title')}
            </Typography>
            <SummaryPanel
              summary={view.summary}
              onSave={async (text) => {
                const r = await actions.overrideSummary(view.summary!.seq, text);
                if (r.error) {
                  reportError(r.error);
                  return false;
                }
                session.summaryEdited(text);
                notify('success', t('diagnosis.summary.saved'));
                return true;
              }}
            />
          </>
        )}
        {hasTerminal && (
          <>
            <Typography variant="subtitle1" component="h2" sx={{ mt: 2, mb: 1 }}>
              {t('diagnosis.terminal.title')}
            </Typography>
            <TerminalPanel
              lines={view.terminal}
              onInput={(id, data) =>
                void actions.terminalWrite(id, data).then((r) => {
                  if (r.error) reportError(r.error);
                })
              }
            />
          </>
        )}
        {view.browserUrl && (
          <>
            <Typography variant="subtitle1" component="h2" sx={{ mt: 2, mb: 1 }}>
              {t('diagnosis.browser.title')}
            </Typography>
            <BrowserPanel
              url={view.browserUrl}
              onOpen={() =>
                void actions.openBrowser(view.browserUrl).then((r) => {
                  if (r.error) reportError(r.error);
                })
              }
            />
          </>
        )}
      </Box>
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

function ForkDialog(props: { onClose(): void; onFork(prompt: string, inherit: 'full' | 'compressed'): Promise<void> }) {
  const { t } = useI18n();
  const [prompt, setPrompt] = useState('');
  const [inherit, setInherit] = useState<'full' | 'compressed'>('full');
  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="sm" aria-labelledby="fork-title">
      <DialogTitle id="fork-title">{t('diagnosis.forkTitle')}</DialogTitle>
      <DialogContent>
        <TextField
          autoFocus
          fullWidth
          multiline
          minRows={3}
          margin="dense"
          label={t('diagnosis.forkPrompt')}
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
        />
        <RadioGroup row value={inherit} onChange={(e) => setInherit(e.target.value as 'full' | 'compressed')} aria-label={t('diagnosis.forkInherit')}>
          <FormControlLabel value="full" control={<Radio />} label={t('diagnosis.inheritFull')} />
          <FormControlLabel value="compressed" control={<Radio />} label={t('diagnosis.inheritCompressed')} />
        </RadioGroup>
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose} startIcon={<CloseRounded />}>
          {t('common.cancel')}
        </Button>
        <Button
          variant="contained"
          disabled={!prompt.trim()}
          onClick={() => {
            props.onClose();
            void props.onFork(prompt.trim(), inherit);
          }}
        >
          {t('diagnosis.fork')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

const ComposerInput = memo(function ComposerInput(props: {
  value: string;
  placeholder: string;
  label: string;
  onChange(value: string): void;
  onKeyDown(e: KeyboardEvent): void;
  onPaste(e: ClipboardEvent): void;
}) {
  const { onChange } = props;
  return (
    <TextField
      fullWidth
      multiline
      minRows={2}
      maxRows={10}
      value={props.value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={props.onKeyDown}
      onPaste={props.onPaste}
      placeholder={props.placeholder}
      slotProps={{ htmlInput: { 'aria-label': props.label, 'data-testid': 'diagnosis-input' } }}
    />
  );
});
