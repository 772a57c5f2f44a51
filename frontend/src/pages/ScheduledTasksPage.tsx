import { findProjectByPath } from '../frame/sidebarModel';
import { useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControlLabel,
  Link,
  MenuItem,
  Stack,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableContainer,
  TableHead,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import * as scheduled from '../services/scheduled';
import { useI18n } from '../frame/appearance';
import { useNotices } from '../frame/notices';
import { useAction } from '../frame/action';
import { useProjects } from '../hooks/projects';
import { useScheduledChanged, useScheduledRuns, useScheduledTasks } from '../hooks/scheduled';
import type { Project } from '../services/projects';
import { EditorDialog, ListSection, LoadFailure, PageBody, PageHeader, dateTime, useEditorDialog, type Editing } from './common';
import { MODEL_TIERS, blankTask, runOutcomeText, runStatus, statusTone, taskProblems } from './scheduledModel';
import { useRouter } from '../frame/router';

type Task = scheduled.ScheduledTask;
type T = ReturnType<typeof useI18n>['t'];

const scheduleText = (t: T, task: Task) =>
  task.kind === 'cron' ? t('scheduled.cron', { expr: task.cronExpr }) : t('scheduled.every', { seconds: task.intervalSeconds });

const isTier = (m: string): m is (typeof MODEL_TIERS)[number] => (MODEL_TIERS as readonly string[]).includes(m);
const modelText = (t: T, m: string) => (isTier(m) ? t(`scheduled.editor.models.${m}`) : m);

const isRegistered = (projects: Project[] | undefined, root: string) => (projects ?? []).some((p) => p.path === root);

// The task as edited, with the interval as typed.
interface Draft {
  task: Task;
  interval: string;
}

export default function ScheduledTasksPage() {
  const { t, locale } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const changed = useScheduledChanged();
  const tasks = useScheduledTasks();
  const projects = useProjects();
  const [history, setHistory] = useState<Task | null>(null);
  const editor = useEditorDialog<Task, Draft>({
    // The page offers the two tiers only; a task made elsewhere with another family is shown as standard.
    draft: (task) => ({
      task: { ...task, modelFamily: isTier(task.modelFamily) ? task.modelFamily : 'standard' },
      interval: String(task.intervalSeconds),
    }),
    ready: ({ task }) => taskProblems(task).length === 0,
    save: async ({ task }) => {
      const result = await scheduled.upsertTask(task);
      notify(
        'success',
        task.enabled && result.nextRunAt
          ? t('scheduled.savedNext', { name: task.name.trim(), time: dateTime(result.nextRunAt, locale) })
          : t('scheduled.saved', { name: task.name.trim() }),
      );
      void changed();
      return true;
    },
  });

  const toggle = async (task: Task, enabled: boolean) => {
    if ((await run(() => scheduled.setTaskEnabled(task.id, enabled))) !== undefined) void changed();
  };
  const runNow = async (task: Task) => {
    if ((await run(() => scheduled.runTaskNow(task.id))) === undefined) return;
    notify('success', t('scheduled.started', { name: task.name }));
    void changed();
  };
  const remove = async (task: Task) => {
    if (await run(async () => (await scheduled.deleteTask(task.id), true))) void changed();
  };

  return (
    <PageBody testId="page-scheduled-tasks">
      <PageHeader
        title={t('scheduled.title')}
        actions={
          <Button variant="contained" startIcon={<AddRounded />} onClick={() => editor.open(blankTask())}>
            {t('scheduled.create')}
          </Button>
        }
      />
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        {t('scheduled.intro')}
      </Typography>
      <ListSection
        query={tasks}
        empty={t('scheduled.empty')}
        emptyTestId="scheduled-empty"
        onEdit={editor.open}
        remove={{
          text: (task) => t('scheduled.deleteConfirm', { name: task.name }),
          label: t('scheduled.delete'),
          onConfirm: (task) => void remove(task),
        }}
      >
        {(list, act) => (
          <TableContainer>
            <Table size="small" aria-label={t('scheduled.title')}>
              <TableHead>
                <TableRow>
                  <TableCell>{t('scheduled.columns.name')}</TableCell>
                  <TableCell>{t('scheduled.columns.schedule')}</TableCell>
                  <TableCell>{t('scheduled.columns.project')}</TableCell>
                  <TableCell>{t('scheduled.columns.model')}</TableCell>
                  <TableCell>{t('scheduled.columns.nextRun')}</TableCell>
                  <TableCell>{t('scheduled.columns.enabled')}</TableCell>
                  <TableCell>{t('scheduled.columns.actions')}</TableCell>
                </TableRow>
              </TableHead>
              <TableBody>
                {list.map((task) => {
                  // A project of this computer by the name the user gave it; another by its folder.
                  const named = task.projectRoot ? findProjectByPath(projects.data ?? [], task.projectRoot) : undefined;
                  const root = named?.name || task.projectRoot || task.projectId;
                  return (
                    <TableRow key={task.id} data-testid={`task-${task.id}`}>
                      <TableCell component="th" scope="row">
                        {task.name}
                      </TableCell>
                      <TableCell>{scheduleText(t, task)}</TableCell>
                      <TableCell sx={{ overflowWrap: 'anywhere' }}>
                        {root}
                        {task.projectRoot && projects.isSuccess && !isRegistered(projects.data, task.projectRoot) && (
                          <Alert severity="warning" sx={{ mt: 0.5, py: 0 }}>
                            {t('scheduled.notRegistered')}
                          </Alert>
                        )}
                      </TableCell>
                      <TableCell>{modelText(t, task.modelFamily)}</TableCell>
                      <TableCell data-testid="next-run">{task.enabled && task.nextRunAt ? dateTime(task.nextRunAt, locale) : '-'}</TableCell>
                      <TableCell>
                        <Switch
                          checked={task.enabled}
                          onChange={(e) => void toggle(task, e.target.checked)}
                          slotProps={{ input: { 'aria-label': t('scheduled.enabledLabel', { name: task.name }) } }}
                        />
                      </TableCell>
                      <TableCell>
                        <Stack direction="row" spacing={0.5} sx={{ flexWrap: 'wrap', rowGap: 0.5 }}>
                          <Button size="small" aria-label={t('scheduled.editNamed', { name: task.name })} onClick={() => act.edit(task)}>
                            {t('scheduled.edit')}
                          </Button>
                          <Button size="small" aria-label={t('scheduled.runNowNamed', { name: task.name })} onClick={() => void runNow(task)}>
                            {t('scheduled.runNow')}
                          </Button>
                          <Button size="small" aria-label={t('scheduled.historyNamed', { name: task.name })} onClick={() => setHistory(task)}>
                            {t('scheduled.history')}
                          </Button>
                          <Button
                            size="small"
                            color="error"
                            aria-label={t('scheduled.deleteNamed', { name: task.name })}
                            onClick={() => act.remove(task)}
                          >
                            {t('scheduled.delete')}
                          </Button>
                        </Stack>
                      </TableCell>
                    </TableRow>
                  );
                })}
              </TableBody>
            </Table>
          </TableContainer>
        )}
      </ListSection>
      {editor.editing && <TaskEditor editor={editor.editing} projects={projects} />}
      {history && <RunHistory task={history} onClose={() => setHistory(null)} />}
    </PageBody>
  );
}

function TaskEditor(props: { editor: Editing<Task, Draft>; projects: ReturnType<typeof useProjects> }) {
  const { t } = useI18n();
  const { editor } = props;
  const { task, interval: intervalText } = editor.draft;
  const setTask = (next: Task) => editor.setDraft({ task: next, interval: intervalText });
  const problems = taskProblems(task);
  const show = (p: (typeof problems)[number]) => editor.tried && problems.includes(p);
  // Until the projects are read, nothing is said about whether there are any.
  const projectsRead = props.projects.isSuccess;
  const projects = props.projects.data ?? [];
  const known = isRegistered(projects, task.projectRoot);

  const pickProject = (path: string) => {
    const p = projects.find((x) => x.path === path);
    setTask({ ...task, projectRoot: path, projectId: p ? p.id : task.projectId });
  };

  return (
    <EditorDialog
      editor={editor}
      maxWidth="md"
      titleId="task-editor-title"
      title={editor.item.id ? t('common.editTitle', { name: editor.item.name }) : t('scheduled.editor.createTitle')}
      saveDisabled={editor.saving}
    >
      <LoadFailure query={props.projects} />
      {editor.tried && problems.length > 0 && (
        <Alert severity="error" sx={{ mb: 1 }} data-testid="task-problems">
          {problems.map((p) => t(`scheduled.editor.problems.${p}`)).join(' ')}
        </Alert>
      )}
      <TextField
        autoFocus
        fullWidth
        margin="dense"
        size="small"
        label={t('scheduled.editor.name')}
        value={task.name}
        error={show('name')}
        helperText={show('name') ? t('scheduled.editor.problems.name') : ' '}
        onChange={(e) => setTask({ ...task, name: e.target.value })}
      />
      <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2}>
        <TextField
          select
          margin="dense"
          size="small"
          label={t('scheduled.editor.kind')}
          value={task.kind}
          onChange={(e) => setTask({ ...task, kind: e.target.value === 'cron' ? 'cron' : 'interval' })}
          sx={{ minWidth: 220 }}
        >
          <MenuItem value="interval">{t('scheduled.editor.kinds.interval')}</MenuItem>
          <MenuItem value="cron">{t('scheduled.editor.kinds.cron')}</MenuItem>
        </TextField>
        {task.kind === 'interval' ? (
          <TextField
            margin="dense"
            size="small"
            type="number"
            label={t('scheduled.editor.interval')}
            value={intervalText}
            error={show('interval')}
            helperText={show('interval') ? t('scheduled.editor.problems.interval') : t('scheduled.editor.intervalHint')}
            // No min: the browser would refuse the form without saying why in the user's language.
            slotProps={{ htmlInput: { step: 1 } }}
            onChange={(e) =>
              editor.setDraft({
                task: { ...task, intervalSeconds: e.target.value.trim() === '' ? NaN : Number(e.target.value) },
                interval: e.target.value,
              })
            }
            sx={{ flex: 1 }}
          />
        ) : (
          <TextField
            margin="dense"
            size="small"
            label={t('scheduled.editor.cronExpr')}
            value={task.cronExpr}
            error={show('cron')}
            helperText={show('cron') ? t('scheduled.editor.problems.cron') : t('scheduled.editor.cronHint')}
            onChange={(e) => setTask({ ...task, cronExpr: e.target.value })}
            sx={{ flex: 1 }}
          />
        )}
      </Stack>
      <TextField
        select
        fullWidth
        margin="dense"
        size="small"
        label={t('scheduled.editor.project')}
        value={task.projectRoot}
        error={show('project')}
        helperText={
          show('project')
            ? t('scheduled.editor.problems.project')
            : projectsRead && projects.length === 0
              ? t('scheduled.editor.noProjects')
              : t('scheduled.editor.projectHint')
        }
        onChange={(e) => pickProject(e.target.value)}
      >
        {task.projectRoot !== '' && !known && (
          <MenuItem value={task.projectRoot}>
            {projectsRead ? t('scheduled.editor.unregistered', { path: task.projectRoot }) : task.projectRoot}
          </MenuItem>
        )}
        {projects.map((p) => (
          <MenuItem key={p.id} value={p.path}>
            {p.name} — {p.path}
          </MenuItem>
        ))}
      </TextField>
      <TextField
        select
        fullWidth
        margin="dense"
        size="small"
        label={t('scheduled.editor.model')}
        value={isTier(task.modelFamily) ? task.modelFamily : 'standard'}
        onChange={(e) => setTask({ ...task, modelFamily: e.target.value })}
        helperText=" "
      >
        {MODEL_TIERS.map((m) => (
          <MenuItem key={m} value={m}>
            {t(`scheduled.editor.models.${m}`)}
          </MenuItem>
        ))}
      </TextField>
      <TextField
        fullWidth
        multiline
        minRows={4}
        margin="dense"
        label={t('scheduled.editor.prompt')}
        value={task.prompt}
        error={show('prompt')}
        helperText={show('prompt') ? t('scheduled.editor.problems.prompt') : t('scheduled.editor.promptHint')}
        onChange={(e) => setTask({ ...task, prompt: e.target.value })}
      />
      <FormControlLabel
        control={<Switch checked={task.enabled} onChange={(e) => setTask({ ...task, enabled: e.target.checked })} />}
        label={t('scheduled.editor.enabled')}
      />
    </EditorDialog>
  );
}

// Why a run failed, or what a successful one had refused, in the user's language; the text the
// service was given behind "Details".
function RunOutcome({ status, error }: { status: string; error: string }) {
  const { t, locale } = useI18n();
  const o = runOutcomeText(status, error, locale);
  if (!o) return null;
  return (
    <>
      <Typography variant="body2" component="span" data-testid="run-outcome">
        {t(o.key, o.params)}
      </Typography>
      {o.details && (
        <Box component="details" sx={{ color: 'text.secondary', typography: 'body2' }}>
          <Box component="summary" sx={{ cursor: 'pointer' }}>
            {t('scheduled.runs.details')}
          </Box>
          {o.details}
        </Box>
      )}
    </>
  );
}

function RunHistory({ task, onClose }: { task: Task; onClose(): void }) {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const runs = useScheduledRuns(task.id);
  const list = runs.data?.runs ?? [];
  return (
    <Dialog open onClose={onClose} fullWidth maxWidth="lg" aria-labelledby="task-runs-title">
      <DialogTitle id="task-runs-title">{t('scheduled.runs.title', { name: task.name })}</DialogTitle>
      <DialogContent>
        <LoadFailure query={runs} />
        {runs.isSuccess && list.length === 0 && <Typography color="text.secondary">{t('scheduled.runs.empty')}</Typography>}
        {list.length > 0 && (
          <>
            {(runs.data?.total ?? 0) > list.length && (
              <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
                {t('scheduled.runs.showing', { count: list.length, total: runs.data?.total ?? 0 })}
              </Typography>
            )}
            <TableContainer>
              <Table size="small" aria-labelledby="task-runs-title" data-testid="task-runs">
                <TableHead>
                  <TableRow>
                    <TableCell>{t('scheduled.runs.columns.status')}</TableCell>
                    <TableCell>{t('scheduled.runs.columns.started')}</TableCell>
                    <TableCell>{t('scheduled.runs.columns.finished')}</TableCell>
                    <TableCell>{t('scheduled.runs.columns.trigger')}</TableCell>
                    <TableCell>{t('scheduled.runs.columns.session')}</TableCell>
                    <TableCell>{t('scheduled.runs.columns.error')}</TableCell>
                  </TableRow>
                </TableHead>
                <TableBody>
                  {list.map((r) => (
                    <TableRow key={r.id} data-testid={`run-${r.id}`}>
                      <TableCell>
                        <Chip size="small" variant="outlined" color={statusTone(r.status)} label={t(`scheduled.runs.status.${runStatus(r.status)}`)} />
                      </TableCell>
                      <TableCell>{dateTime(r.startedAt, locale)}</TableCell>
                      <TableCell>{dateTime(r.finishedAt, locale)}</TableCell>
                      <TableCell>{r.manual ? t('scheduled.runs.manual') : t('scheduled.runs.auto')}</TableCell>
                      <TableCell sx={{ overflowWrap: 'anywhere' }}>
                        {r.sessionId ? (
                          <Link
                            component="button"
                            type="button"
                            onClick={() => navigate('diagnosis', { sessionId: r.sessionId, sessionTitle: task.name })}
                            data-testid={`run-session-${r.id}`}
                          >
                            {t('scheduled.runs.openSession')}
                          </Link>
                        ) : (
                          '-'
                        )}
                      </TableCell>
                      <TableCell sx={{ wordBreak: 'break-word' }}>
                        <RunOutcome status={r.status} error={r.error} />
                      </TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
            </TableContainer>
          </>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={() => void runs.refetch()}>{t('scheduled.runs.refresh')}</Button>
        <Button onClick={onClose}>{t('scheduled.runs.close')}</Button>
      </DialogActions>
    </Dialog>
  );
}
