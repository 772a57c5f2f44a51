import { useState, type ReactNode } from 'react';
import {
  Alert,
  Box,
  Button,
  Card,
  CardContent,
  IconButton,
  List,
  ListItem,
  ListItemText,
  MenuItem,
  Stack,
  Switch,
  Tab,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Tabs,
  TextField,
  Typography,
} from '@mui/material';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import * as projects from '../services/projects';
import { openInExplorer } from '../services/subprocess';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { newToken } from '../frame/sidebarModel';
import type { PageProps } from '../frame/routes';
import {
  useModelModes,
  useProjectActivity,
  useProjectsChanged,
  useTimeline,
  useToolExecutions,
  useWorkspaceConfig,
} from '../hooks/projects';
import { useAction, useLoadNotice } from '../hooks/action';
import { Ago, PageBody, PageHeader, dateTime } from './common';
import { SessionTable } from './SessionTable';
import {
  POLICY_ACTIONS,
  PROJECT_STATUSES,
  RETENTION_DEFAULT,
  RETENTION_MAX,
  RETENTION_MIN,
  RULE_MODES,
  RULE_TOOLS,
  locationOf,
  projectSettingsError,
  toolOperation,
} from './pageModel';

const TABS = ['overview', 'diagnosis', 'sessions', 'files', 'permissions', 'settings'] as const;
type TabId = (typeof TABS)[number];

export default function WorkspaceDetailPage({ params }: PageProps) {
  const { t } = useI18n();
  const { navigate } = useRouter();
  const id = params.workspaceId ?? '';
  const config = useWorkspaceConfig(id);
  useLoadNotice(config);
  const [tab, setTab] = useState<TabId>('overview');
  const project = config.data?.project;

  if (!id) {
    return (
      <PageBody testId="page-workspace-detail">
        <PageHeader title={t('routes.workspace-detail')} />
        <Alert severity="warning">{t('workspace.missingId')}</Alert>
      </PageBody>
    );
  }
  const startDiagnosis = () => navigate('diagnosis', { projectId: id, newSessionToken: newToken() });

  return (
    <PageBody testId="page-workspace-detail">
      <PageHeader
        title={project?.name || t('routes.workspace-detail')}
        actions={<Button onClick={() => navigate('workspaces')}>{t('workspace.back')}</Button>}
      />
      {project && (
        <Typography color="text.secondary" sx={{ mb: 2, wordBreak: 'break-all' }}>
          {project.path}
        </Typography>
      )}
      <Tabs value={tab} onChange={(_e, v: TabId) => setTab(v)} variant="scrollable" sx={{ mb: 2 }}>
        {TABS.map((x) => (
          <Tab key={x} value={x} label={t(`workspace.tabs.${x}`)} id={`ws-tab-${x}`} aria-controls={`ws-panel-${x}`} />
        ))}
      </Tabs>
      {config.data && (
        <Box role="tabpanel" id={`ws-panel-${tab}`} aria-labelledby={`ws-tab-${tab}`}>
          {tab === 'overview' && <Overview config={config.data} onStart={startDiagnosis} />}
          {tab === 'diagnosis' && (
            <Button variant="contained" onClick={startDiagnosis}>
              {t('workspace.startDiagnosis')}
            </Button>
          )}
          {tab === 'sessions' && <SessionTable projectRoot={config.data.project.path} />}
          {tab === 'files' && <Files project={config.data.project} />}
          {tab === 'permissions' && <Permissions config={config.data} />}
          {tab === 'settings' && <Settings key={config.data.project.id} project={config.data.project} />}
        </Box>
      )}
    </PageBody>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Box sx={{ mb: 3 }}>
      <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
        {title}
      </Typography>
      {children}
    </Box>
  );
}

function Overview({ config, onStart }: { config: projects.WorkspaceConfig; onStart(): void }) {
  const { t, locale } = useI18n();
  const activity = useProjectActivity(config.project.path);
  const timeline = useTimeline(config.project.id);
  const stat = (label: string, value: ReactNode) => (
    <Card variant="outlined">
      <CardContent>
        <Typography variant="body2" color="text.secondary">
          {label}
        </Typography>
        <Typography variant="h6" component="p">
          {value}
        </Typography>
      </CardContent>
    </Card>
  );
  const rules = config.authRules.length + config.commandRules.length + config.sensitiveRules.length;
  return (
    <>
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', mb: 3 }}>
        {stat(t('workspace.sessionCount'), activity.data?.sessions ?? 0)}
        {stat(t('workspace.lastDiagnosis'), <Ago time={activity.data?.lastDiagnosedAt ?? 0} />)}
        {stat(t('workspace.ruleCount'), rules)}
      </Box>
      <Section title={t('workspace.recentActivity')}>
        {(timeline.data ?? []).length === 0 ? (
          <Typography color="text.secondary">{t('workspace.noActivity')}</Typography>
        ) : (
          <List dense disablePadding>
            {(timeline.data ?? []).map((e) => (
              <ListItem key={e.id} disableGutters>
                <ListItemText primary={e.title} secondary={`${dateTime(e.timestamp, locale)} · ${e.description || e.status}`} />
              </ListItem>
            ))}
          </List>
        )}
      </Section>
      <Section title={t('home.quickDiagnosis')}>
        <Button variant="contained" onClick={onStart}>
          {t('workspace.startDiagnosis')}
        </Button>
      </Section>
    </>
  );
}

function Files({ project }: { project: projects.Project }) {
  const { t, locale } = useI18n();
  const run = useAction();
  const executions = useToolExecutions(project.id, true);
  useLoadNotice(executions);
  const rows = executions.data ?? [];
  if (rows.length === 0) return <Typography color="text.secondary">{t('workspace.files.empty')}</Typography>;
  return (
    <Table size="small" data-testid="tool-executions">
      <TableHead>
        <TableRow>
          <TableCell>{t('workspace.files.time')}</TableCell>
          <TableCell>{t('workspace.files.path')}</TableCell>
          <TableCell>{t('workspace.files.tool')}</TableCell>
          <TableCell>{t('workspace.files.operation')}</TableCell>
          <TableCell>{t('workspace.files.duration')}</TableCell>
          <TableCell>{t('workspace.files.status')}</TableCell>
          <TableCell>{t('workspace.files.truncated')}</TableCell>
          <TableCell />
        </TableRow>
      </TableHead>
      <TableBody>
        {rows.map((x) => (
          <TableRow key={x.id}>
            <TableCell>{dateTime(x.createdAt, locale)}</TableCell>
            <TableCell sx={{ wordBreak: 'break-all' }}>{x.targetPath || '-'}</TableCell>
            <TableCell>{x.toolName}</TableCell>
            <TableCell>{t(`workspace.files.operations.${toolOperation(x.toolName)}`)}</TableCell>
            <TableCell>{x.durationMs} ms</TableCell>
            <TableCell>{x.resultSuccess ? t('workspace.files.ok') : t('workspace.files.failed')}</TableCell>
            <TableCell>{x.truncated ? t('common.yes') : t('common.no')}</TableCell>
            <TableCell>
              <Button size="small" onClick={() => void run(() => openInExplorer(locationOf(x.targetPath, project.path), project.path))}>
                {t('workspace.files.openLocation')}
              </Button>
            </TableCell>
          </TableRow>
        ))}
      </TableBody>
    </Table>
  );
}

function RuleList<T extends { id: string }>(props: {
  items: T[];
  empty: string;
  label(item: T): ReactNode;
  extra?(item: T): ReactNode;
  removeLabel(item: T): string;
  onRemove(item: T): void;
}) {
  if (props.items.length === 0) return <Typography color="text.secondary">{props.empty}</Typography>;
  return (
    <List dense disablePadding>
      {props.items.map((item) => (
        <ListItem
          key={item.id}
          disableGutters
          secondaryAction={
            <Stack direction="row" sx={{ alignItems: 'center' }}>
              {props.extra?.(item)}
              <IconButton edge="end" aria-label={props.removeLabel(item)} onClick={() => props.onRemove(item)}>
                <DeleteOutlineRounded fontSize="small" />
              </IconButton>
            </Stack>
          }
        >
          <ListItemText primary={props.label(item)} />
        </ListItem>
      ))}
    </List>
  );
}

function Permissions({ config }: { config: projects.WorkspaceConfig }) {
  const { t } = useI18n();
  const run = useAction();
  const changed = useProjectsChanged();
  const pid = config.project.id;
  const [tool, setTool] = useState(RULE_TOOLS[0]);
  const [mode, setMode] = useState(RULE_MODES[0]);
  const [command, setCommand] = useState('');
  const [argPattern, setArgPattern] = useState('');
  const [pattern, setPattern] = useState('');
  const [action, setAction] = useState(POLICY_ACTIONS[0]);

  const act = async (fn: () => Promise<unknown>) => {
    const ok = await run(async () => {
      await fn();
      return true;
    });
    void changed();
    return ok === true;
  };
  const remove = (what: string) => t('workspace.rules.remove', { what });

  return (
    <>
      <Section title={t('workspace.rules.authTitle')}>
        <RuleList
          items={config.authRules}
          empty={t('workspace.rules.authDefault')}
          label={(r) => `${r.toolName} · ${t(`workspace.rules.modes.${r.mode}`)}`}
          removeLabel={(r) => remove(r.toolName)}
          onRemove={(r) => void act(() => projects.removeAuthRule(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField select size="small" label={t('workspace.rules.tool')} value={tool} onChange={(e) => setTool(e.target.value)} sx={{ minWidth: 160 }}>
            {RULE_TOOLS.map((x) => (
              <MenuItem key={x} value={x}>
                {x}
              </MenuItem>
            ))}
          </TextField>
          <TextField select size="small" label={t('workspace.rules.mode')} value={mode} onChange={(e) => setMode(e.target.value)} sx={{ minWidth: 160 }}>
            {RULE_MODES.map((x) => (
              <MenuItem key={x} value={x}>
                {t(`workspace.rules.modes.${x}`)}
              </MenuItem>
            ))}
          </TextField>
          <Button variant="outlined" onClick={() => void act(() => projects.addAuthRule(pid, tool, mode))}>
            {t('workspace.rules.addAuth')}
          </Button>
        </Stack>
      </Section>
      <Section title={t('workspace.rules.commandTitle')}>
        <RuleList
          items={config.commandRules}
          empty={t('workspace.rules.commandDefault')}
          label={(r) => (r.argPattern ? `${r.command} ${r.argPattern}` : `${r.command} · ${t('workspace.rules.anyArgs')}`)}
          extra={(r) => (
            <Switch
              checked={r.enabled}
              slotProps={{ input: { 'aria-label': t('workspace.rules.enabled', { what: r.command }) } }}
              onChange={(e) => void act(() => projects.updateCommandRule(pid, r.id, e.target.checked))}
            />
          )}
          removeLabel={(r) => remove(r.command)}
          onRemove={(r) => void act(() => projects.removeCommandRule(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField size="small" label={t('workspace.rules.command')} value={command} onChange={(e) => setCommand(e.target.value)} />
          <TextField
            size="small"
            label={t('workspace.rules.argPattern')}
            value={argPattern}
            onChange={(e) => setArgPattern(e.target.value)}
          />
          <Button
            variant="outlined"
            disabled={command.trim() === ''}
            onClick={() =>
              void act(() => projects.addCommandRule(pid, command.trim(), argPattern.trim())).then((ok) => {
                if (ok) {
                  setCommand('');
                  setArgPattern('');
                }
              })
            }
          >
            {t('workspace.rules.addCommand')}
          </Button>
        </Stack>
      </Section>
      <Section title={t('workspace.rules.sensitiveTitle')}>
        <RuleList
          items={config.sensitiveRules}
          empty={t('workspace.rules.sensitiveDefault')}
          label={(r) => `${r.pattern} · ${t(`workspace.rules.actions.${r.action || 'redact'}`)}`}
          removeLabel={(r) => remove(r.pattern)}
          onRemove={(r) => void act(() => projects.removeSensitivePolicy(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField size="small" label={t('workspace.rules.pattern')} value={pattern} onChange={(e) => setPattern(e.target.value)} />
          <TextField select size="small" label={t('workspace.rules.action')} value={action} onChange={(e) => setAction(e.target.value)} sx={{ minWidth: 140 }}>
            {POLICY_ACTIONS.map((x) => (
              <MenuItem key={x} value={x}>
                {t(`workspace.rules.actions.${x}`)}
              </MenuItem>
            ))}
          </TextField>
          <Button
            variant="outlined"
            disabled={pattern.trim() === ''}
            onClick={() =>
              void act(() => projects.addSensitivePolicy(pid, pattern.trim(), action)).then((ok) => ok && setPattern(''))
            }
          >
            {t('workspace.rules.addSensitive')}
          </Button>
        </Stack>
      </Section>
    </>
  );
}

function Settings({ project }: { project: projects.Project }) {
  const { t, locale } = useI18n();
  const run = useAction();
  const changed = useProjectsChanged();
  const modes = useModelModes();
  const [name, setName] = useState(project.name);
  const [status, setStatus] = useState(project.status || 'active');
  const [family, setFamily] = useState(project.defaultModelFamily);
  const [patterns, setPatterns] = useState(project.ignorePatterns);
  const [retention, setRetention] = useState(String(project.snapshotRetention || RETENTION_DEFAULT));
  const [saved, setSaved] = useState(false);
  const days = Number(retention);
  const error = projectSettingsError(name, days, patterns);
  const familyKeys = (modes.data ?? []).map((m) => m.key);
  // A family stored earlier stays selectable even when the service no longer offers it.
  if (family && !familyKeys.includes(family)) familyKeys.push(family);

  const save = async () => {
    if (error) return;
    setSaved(false);
    const ok = await run(async () => {
      await projects.updateProject({ ...project, name: name.trim(), status, defaultModelFamily: family, ignorePatterns: patterns, snapshotRetention: days });
      return true;
    });
    if (ok) {
      setSaved(true);
      void changed();
    }
  };

  return (
    <Stack spacing={2} sx={{ maxWidth: 560 }} data-testid="workspace-settings">
      <TextField size="small" label={t('workspace.settings.name')} value={name} onChange={(e) => setName(e.target.value)} error={error === 'name'} />
      <TextField size="small" label={t('workspace.settings.root')} value={project.path} slotProps={{ input: { readOnly: true } }} />
      <TextField select size="small" label={t('workspace.settings.status')} value={status} onChange={(e) => setStatus(e.target.value)}>
        {PROJECT_STATUSES.map((x) => (
          <MenuItem key={x} value={x}>
            {t(`workspaces.status.${x}`)}
          </MenuItem>
        ))}
      </TextField>
      <TextField select size="small" label={t('workspace.settings.model')} value={family} onChange={(e) => setFamily(e.target.value)}>
        <MenuItem value="">{t('workspace.settings.globalDefault')}</MenuItem>
        {familyKeys.map((k) => {
          const m = modes.data?.find((x) => x.key === k);
          return (
            <MenuItem key={k} value={k}>
              {(m && (locale === 'en-US' ? m.nameEn || m.nameZh : m.nameZh || m.nameEn)) || k}
            </MenuItem>
          );
        })}
      </TextField>
      <TextField
        size="small"
        multiline
        minRows={2}
        label={t('workspace.settings.ignorePatterns')}
        value={patterns}
        onChange={(e) => setPatterns(e.target.value)}
        error={error === 'ignorePatterns'}
        helperText={t('workspace.settings.ignoreHint')}
      />
      <TextField
        size="small"
        type="number"
        label={t('workspace.settings.retention')}
        value={retention}
        onChange={(e) => setRetention(e.target.value)}
        error={error === 'retention'}
        helperText={t('workspace.settings.retentionHint', { min: RETENTION_MIN, max: RETENTION_MAX })}
        slotProps={{ htmlInput: { min: RETENTION_MIN, max: RETENTION_MAX } }}
      />
      <Stack direction="row" spacing={2} sx={{ alignItems: 'center' }}>
        <Button variant="contained" disabled={!!error} onClick={() => void save()}>
          {t('common.save')}
        </Button>
        {saved && <Typography role="status">{t('common.saved')}</Typography>}
      </Stack>
    </Stack>
  );
}
