import { useCallback, useId, useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Card,
  CardActions,
  CardContent,
  Chip,
  FormControlLabel,
  MenuItem,
  Stack,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as hooks from '../../services/hooks';
import { useI18n } from '../../frame/appearance';
import { useAction } from '../../frame/action';
import { ConfirmDialog, EditorDialog, ListSection, LoadFailure, dateTime, useEditorDialog, type Editing } from '../common';
import { effectiveTimeoutMs, hookProblems, parseTimeout, runCode, runMessage, runOutcome, type Sentence } from './hooksModel';

const KEYS = {
  all: ['userHooks'] as const,
  list: ['userHooks', 'list'] as const,
  runs: (hookId: string) => ['userHooks', 'runs', hookId] as const,
};

const useHookList = () => useQuery({ queryKey: KEYS.list, queryFn: hooks.listHooks });
const useHookRuns = (hookId: string) => useQuery({ queryKey: KEYS.runs(hookId), queryFn: () => hooks.listHookRuns(hookId, 100) });

function useHooksChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: KEYS.all }), [queryClient]);
}

const blank = (): hooks.Hook => ({
  id: '',
  name: '',
  event: 'post_tool_call',
  action: 'command',
  command: '',
  url: '',
  enabled: false,
  timeoutMs: 0,
  createdAt: 0,
  updatedAt: 0,
});

interface Draft {
  hook: hooks.Hook;
  // The time limit in milliseconds as typed; empty for the default.
  timeout: string;
}

// A sentence of this section's dictionary.
function useSay() {
  const { t } = useI18n();
  return useCallback((s: Sentence) => t(`settings.hooks.${s.key}`, s.params), [t]);
}

function eventLabel(t: (key: string) => string, event: string): string {
  return (hooks.HOOK_EVENTS as readonly string[]).includes(event) ? t(`settings.hooks.events.${event}`) : event;
}

function timeoutText(t: (key: string, p?: Record<string, unknown>) => string, ms: number): string {
  const seconds = effectiveTimeoutMs(ms) / 1000;
  return ms > 0 ? t('settings.hooks.timeoutValue', { seconds }) : t('settings.hooks.timeoutDefault', { seconds });
}

export function HooksSection() {
  const { t } = useI18n();
  const run = useAction();
  const changed = useHooksChanged();
  const list = useHookList();
  const [historyOf, setHistoryOf] = useState('');
  const all = list.data ?? [];
  const editor = useEditorDialog<hooks.Hook, Draft>({
    draft: (hook) => ({ hook, timeout: hook.timeoutMs > 0 ? String(hook.timeoutMs) : '' }),
    ready: ({ hook, timeout }) => Object.keys(hookProblems(hook, timeout)).length === 0,
    save: async ({ hook: h, timeout }, original) => {
      const ms = Math.min(parseTimeout(timeout) ?? 0, 60000);
      const next = { ...h, name: h.name.trim(), command: h.command.trim(), url: h.url.trim(), timeoutMs: ms };
      await (original.id === '' ? hooks.createHook(next) : hooks.updateHook(next));
      void changed();
      return true;
    },
  });

  const toggle = async (h: hooks.Hook, enabled: boolean) => {
    if (await run(async () => (await hooks.setHookEnabled(h.id, enabled), true))) void changed();
  };
  const remove = async (h: hooks.Hook) => {
    if (await run(async () => (await hooks.deleteHook(h.id), true))) {
      if (historyOf === h.id) setHistoryOf('');
      void changed();
    }
  };

  return (
    <Stack spacing={2}>
      <Alert severity="info">{t('settings.hooks.intro')}</Alert>
      <ListSection
        query={list}
        toolbar={
          <Box>
            <Button variant="contained" startIcon={<AddRounded />} onClick={() => editor.open(blank())}>
              {t('settings.hooks.create')}
            </Button>
          </Box>
        }
        empty={t('settings.hooks.empty')}
        onEdit={editor.open}
        remove={{
          text: (h) => t('settings.hooks.deleteConfirm', { name: h.name }),
          label: t('settings.hooks.delete'),
          onConfirm: (h) => void remove(h),
        }}
      >
        {(items, act) =>
          items.map((h) => (
            <HookCard
              key={h.id}
              hook={h}
              onToggle={(on) => void toggle(h, on)}
              onEdit={() => act.edit(h)}
              onHistory={() => setHistoryOf(h.id)}
              onDelete={() => act.remove(h)}
              onTested={() => void changed()}
            />
          ))
        }
      </ListSection>
      <HookRuns hooks={all} hookId={historyOf} onHookId={setHistoryOf} />
      {editor.editing && <HookEditor editor={editor.editing} />}
    </Stack>
  );
}

function HookCard(props: {
  hook: hooks.Hook;
  onToggle(on: boolean): void;
  onEdit(): void;
  onHistory(): void;
  onDelete(): void;
  onTested(): void;
}) {
  const { t } = useI18n();
  const run = useAction();
  const h = props.hook;
  const titleId = useId();
  const [testing, setTesting] = useState(false);
  const [tested, setTested] = useState<hooks.HookRun | null>(null);

  const test = async () => {
    setTesting(true);
    setTested(null);
    const r = await run(() => hooks.testHook(h.id));
    setTesting(false);
    if (r === undefined) return;
    setTested(r);
    props.onTested();
  };

  return (
    <Card variant="outlined" data-testid={`hook-card-${h.id}`} component="section" aria-labelledby={titleId}>
      <CardContent>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap', rowGap: 1 }}>
          <Typography id={titleId} variant="h6" component="h2" sx={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere' }}>
            {h.name}
          </Typography>
          <Chip size="small" variant="outlined" label={eventLabel(t, h.event)} />
          <Chip size="small" variant="outlined" label={t(`settings.hooks.actions.${h.action === 'webhook' ? 'webhook' : 'command'}`)} />
          <FormControlLabel
            control={
              <Switch
                checked={h.enabled}
                onChange={(e) => props.onToggle(e.target.checked)}
                slotProps={{ input: { 'aria-label': t('settings.hooks.enabledFor', { name: h.name }) } }}
              />
            }
            label={t('settings.hooks.enabled')}
          />
        </Stack>
        <Typography component="code" sx={{ display: 'block', mt: 1, fontFamily: 'monospace', overflowWrap: 'anywhere' }}>
          {h.action === 'webhook' ? h.url : h.command}
        </Typography>
        <Typography variant="body2" color="text.secondary" sx={{ mt: 0.5 }}>
          {timeoutText(t, h.timeoutMs)}
        </Typography>
        {tested && <RunResult run={tested} />}
      </CardContent>
      <CardActions>
        <Button size="small" onClick={() => void test()} disabled={testing}>
          {testing ? t('settings.hooks.testing') : t('settings.hooks.test')}
        </Button>
        <Button size="small" onClick={props.onEdit}>
          {t('settings.hooks.edit')}
        </Button>
        <Button size="small" onClick={props.onHistory}>
          {t('settings.hooks.history')}
        </Button>
        <Button size="small" color="error" onClick={props.onDelete}>
          {t('settings.hooks.delete')}
        </Button>
      </CardActions>
    </Card>
  );
}

// The result of a test run, said as the history says it.
function RunResult({ run: r }: { run: hooks.HookRun }) {
  const { t } = useI18n();
  const say = useSay();
  const outcome = runOutcome(r);
  const message = runMessage(r.errorMessage);
  return (
    <Alert severity={outcome === 'succeeded' ? 'success' : 'error'} sx={{ mt: 1 }} data-testid="hook-test-result" role="status">
      <Typography variant="body2">
        {/* A run stopped at its time-out is said once, by its message with the time-out. */}
        {outcome === 'timedOut' && message ? say(message) : t(`settings.hooks.testResult.${outcome}`, { ms: r.durationMs })}
        {outcome !== 'timedOut' && message && ` ${say(message)}`}
      </Typography>
      {r.outputSummary && <Output text={r.outputSummary} />}
    </Alert>
  );
}

function Output({ text }: { text: string }) {
  const { t } = useI18n();
  return (
    <Box component="details" sx={{ mt: 0.5 }}>
      <Box component="summary" sx={{ cursor: 'pointer' }}>
        {t('settings.hooks.output')}
      </Box>
      <Box component="pre" sx={{ m: 0, mt: 0.5, whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', fontSize: '0.8125rem', maxHeight: 240, overflow: 'auto' }}>
        {text}
      </Box>
    </Box>
  );
}

function HookRuns(props: { hooks: hooks.Hook[]; hookId: string; onHookId(id: string): void }) {
  const { t, locale } = useI18n();
  const say = useSay();
  const run = useAction();
  const queryClient = useQueryClient();
  const runs = useHookRuns(props.hookId);
  const [clearing, setClearing] = useState(false);
  const headingId = useId();
  const rows = runs.data ?? [];
  const chosen = props.hooks.find((h) => h.id === props.hookId);

  const clear = async () => {
    if (await run(async () => (await hooks.clearHookRuns(props.hookId), true))) {
      void queryClient.invalidateQueries({ queryKey: KEYS.all });
    }
  };

  return (
    <Box component="section" aria-labelledby={headingId} data-testid="hook-runs" sx={{ pt: 2 }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap', rowGap: 1, mb: 1 }}>
        <Typography id={headingId} variant="h6" component="h2" sx={{ flex: 1 }}>
          {t('settings.hooks.runs.title')}
        </Typography>
        <TextField
          select
          size="small"
          label={t('settings.hooks.runs.filter')}
          value={chosen ? props.hookId : ''}
          onChange={(e) => props.onHookId(e.target.value)}
          sx={{ minWidth: 220 }}
          slotProps={{ inputLabel: { shrink: true }, select: { displayEmpty: true } }}
        >
          <MenuItem value="">{t('settings.hooks.runs.allHooks')}</MenuItem>
          {props.hooks.map((h) => (
            <MenuItem key={h.id} value={h.id}>
              {h.name}
            </MenuItem>
          ))}
        </TextField>
        <Button onClick={() => void runs.refetch()}>{t('settings.hooks.runs.refresh')}</Button>
        <Button color="error" disabled={rows.length === 0} onClick={() => setClearing(true)}>
          {t('settings.hooks.runs.clear')}
        </Button>
      </Stack>
      <LoadFailure query={runs} />
      {runs.isSuccess && rows.length === 0 && <Typography color="text.secondary">{t('settings.hooks.runs.empty')}</Typography>}
      {rows.length > 0 && (
        <Box sx={{ overflowX: 'auto' }}>
          <Table size="small" aria-labelledby={headingId} data-testid="hook-runs-table">
            <TableHead>
              <TableRow>
                <TableCell>{t('settings.hooks.runs.time')}</TableCell>
                <TableCell>{t('settings.hooks.runs.hook')}</TableCell>
                <TableCell>{t('settings.hooks.runs.event')}</TableCell>
                <TableCell>{t('settings.hooks.runs.outcome')}</TableCell>
                <TableCell>{t('settings.hooks.runs.code')}</TableCell>
                <TableCell>{t('settings.hooks.runs.duration')}</TableCell>
                <TableCell>{t('settings.hooks.runs.details')}</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {rows.map((r) => {
                const outcome = runOutcome(r);
                const message = runMessage(r.errorMessage);
                return (
                  <TableRow key={r.id} data-testid="hook-run">
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{dateTime(r.startedAt, locale)}</TableCell>
                    <TableCell sx={{ overflowWrap: 'anywhere' }}>
                      {r.hookName}
                      {r.manual && <Chip size="small" variant="outlined" sx={{ ml: 1 }} label={t('settings.hooks.runs.manual')} />}
                    </TableCell>
                    <TableCell>{eventLabel(t, r.event)}</TableCell>
                    <TableCell>
                      <Chip
                        size="small"
                        variant="outlined"
                        color={outcome === 'succeeded' ? 'success' : outcome === 'dropped' ? 'warning' : 'error'}
                        label={t(`settings.hooks.outcomes.${outcome}`)}
                      />
                    </TableCell>
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{runCode(r)}</TableCell>
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{t('settings.hooks.runs.ms', { ms: r.durationMs })}</TableCell>
                    <TableCell sx={{ minWidth: 200, overflowWrap: 'anywhere' }}>
                      {message && <Typography variant="body2">{say(message)}</Typography>}
                      {r.outputSummary && <Output text={r.outputSummary} />}
                    </TableCell>
                  </TableRow>
                );
              })}
            </TableBody>
          </Table>
        </Box>
      )}
      <ConfirmDialog
        open={clearing}
        text={chosen ? t('settings.hooks.runs.clearOneConfirm', { name: chosen.name }) : t('settings.hooks.runs.clearAllConfirm')}
        confirmLabel={t('settings.hooks.runs.clear')}
        onConfirm={() => void clear()}
        onClose={() => setClearing(false)}
      />
    </Box>
  );
}

function HookEditor({ editor }: { editor: Editing<hooks.Hook, Draft> }) {
  const { t } = useI18n();
  const { hook: h, timeout } = editor.draft;
  const setH = (hook: hooks.Hook) => editor.setDraft({ hook, timeout });
  const isNew = editor.item.id === '';
  const problems = hookProblems(h, timeout);
  const shown = (key: 'name' | 'target' | 'timeout', value: string) =>
    problems[key] && (editor.tried || value.trim() !== '') ? t(`settings.hooks.${problems[key]}`) : undefined;

  const nameError = shown('name', h.name);
  const targetError = shown('target', h.action === 'webhook' ? h.url : h.command);
  const timeoutError = shown('timeout', timeout);
  return (
    <EditorDialog
      editor={editor}
      maxWidth="md"
      title={isNew ? t('settings.hooks.create') : t('common.editTitle', { name: editor.item.name })}
      saveDisabled={editor.saving}
    >
      <TextField
        autoFocus
        fullWidth
        margin="dense"
        size="small"
        label={t('settings.hooks.name')}
        value={h.name}
        error={!!nameError}
        helperText={nameError ?? ' '}
        onChange={(e) => setH({ ...h, name: e.target.value })}
      />
      <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2}>
        <TextField
          select
          fullWidth
          margin="dense"
          size="small"
          label={t('settings.hooks.event')}
          value={h.event}
          helperText={t(`settings.hooks.eventHints.${h.event}`)}
          onChange={(e) => setH({ ...h, event: e.target.value })}
        >
          {hooks.HOOK_EVENTS.map((ev) => (
            <MenuItem key={ev} value={ev}>
              {t(`settings.hooks.events.${ev}`)}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          select
          fullWidth
          margin="dense"
          size="small"
          label={t('settings.hooks.action')}
          value={h.action}
          helperText=" "
          onChange={(e) => setH({ ...h, action: e.target.value })}
        >
          {hooks.HOOK_ACTIONS.map((a) => (
            <MenuItem key={a} value={a}>
              {t(`settings.hooks.actions.${a}`)}
            </MenuItem>
          ))}
        </TextField>
      </Stack>
      {h.action === 'webhook' ? (
        <TextField
          fullWidth
          margin="dense"
          size="small"
          label={t('settings.hooks.url')}
          value={h.url}
          error={!!targetError}
          helperText={targetError ?? t('settings.hooks.urlHint')}
          onChange={(e) => setH({ ...h, url: e.target.value })}
          slotProps={{ htmlInput: { spellCheck: false, inputMode: 'url' } }}
        />
      ) : (
        <TextField
          fullWidth
          multiline
          minRows={2}
          margin="dense"
          label={t('settings.hooks.command')}
          value={h.command}
          error={!!targetError}
          helperText={targetError ?? t('settings.hooks.commandHint')}
          onChange={(e) => setH({ ...h, command: e.target.value })}
          slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: 'monospace' } } }}
        />
      )}
      <TextField
        margin="dense"
        size="small"
        label={t('settings.hooks.timeout')}
        value={timeout}
        error={!!timeoutError}
        helperText={timeoutError ?? t('settings.hooks.timeoutHint')}
        onChange={(e) => editor.setDraft({ hook: h, timeout: e.target.value })}
        slotProps={{ htmlInput: { inputMode: 'numeric' } }}
        sx={{ maxWidth: 360 }}
        fullWidth
      />
      {isNew ? (
        <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
          {t('settings.hooks.startsOff')}
        </Typography>
      ) : (
        <Box sx={{ mt: 1 }}>
          <FormControlLabel
            control={<Switch checked={h.enabled} onChange={(e) => setH({ ...h, enabled: e.target.checked })} />}
            label={t('settings.hooks.enabled')}
          />
        </Box>
      )}
    </EditorDialog>
  );
}
