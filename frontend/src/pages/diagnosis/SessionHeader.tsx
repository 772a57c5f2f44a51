import { memo, type ReactNode } from 'react';
import { Alert, Button, Chip, FormControl, InputLabel, MenuItem, Select, Stack } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { OFFERED_AUTHZ_MODES } from '../../services/agent';
import type { AttachState } from '../../hooks/diagnosis';
import type { ConnectionState } from '../../hooks/session/stream';
import type { Project } from '../../services/projects';
import { PageHeader } from '../common';

const EFFORTS = ['', 'low', 'medium', 'high'];
const ROW_SX = { mb: 1, flexWrap: 'wrap', rowGap: 1 } as const;
const WIDTH_200 = { minWidth: 200 };
const WIDTH_140 = { minWidth: 140 };
const WIDTH_120 = { minWidth: 120 };
const WIDTH_180 = { minWidth: 180 };

// The choices that shape the session's next request, with what changes them.
type ChoiceProps = {
  projects: Project[];
  projectId: string;
  projectLocked: boolean;
  onProject(id: string): void;
  family: string;
  families: Array<{ value: string; label: string }>;
  onFamily(family: string): void;
  effort: string;
  onEffort(effort: string): void;
  toolMode: string;
  onToolMode(mode: string): void;
};

// The session's title and status, the choices that shape its next request (project, model
// family, reasoning effort, authorization mode) and what the view says about its connection.
export const SessionHeader = memo(function SessionHeader(props: ChoiceProps & {
  title: string;
  connection: ConnectionState;
  running: boolean;
  attach: AttachState;
  onRetryAttach(): void;
  onBackToHistory(): void;
  // The status shown: the run's, or that it waits for the user.
  status: string;
  extra?: ReactNode;
}) {
  const { t } = useI18n();
  const connection = props.connection;
  return (
    <>
      <PageHeader
        title={props.title}
        testId="diagnosis-title"
        actions={
          <>
            <Chip size="small" label={t(`diagnosis.status.${props.status}`)} data-testid="run-status" />
            {props.extra}
          </>
        }
      />
      <SessionChoices
        projects={props.projects}
        projectId={props.projectId}
        projectLocked={props.projectLocked}
        onProject={props.onProject}
        family={props.family}
        families={props.families}
        onFamily={props.onFamily}
        effort={props.effort}
        onEffort={props.onEffort}
        toolMode={props.toolMode}
        onToolMode={props.onToolMode}
      />
      {props.attach === 'attaching' && <Alert severity="info">{t('diagnosis.attaching')}</Alert>}
      {props.running && connection.kind !== 'connected' && connection.kind !== 'terminal' && (
        <Alert severity={connection.kind === 'offline' ? 'warning' : 'info'} data-testid="connection-state">
          {t(`diagnosis.connection.${connection.kind}`, { attempt: connection.attempt })}
        </Alert>
      )}
      {props.attach === 'failed' && (
        <Alert
          severity="error"
          data-testid="attach-failed"
          action={
            <>
              <Button color="inherit" size="small" onClick={props.onRetryAttach}>
                {t('diagnosis.retryConnection')}
              </Button>
              <Button color="inherit" size="small" onClick={props.onBackToHistory}>
                {t('diagnosis.backToHistory')}
              </Button>
            </>
          }
        >
          {t('diagnosis.attachFailed')}
        </Alert>
      )}
    </>
  );
});

// The choices that shape the next request: drawn again only when one of them changes, not with
// the run's status.
const SessionChoices = memo(function SessionChoices(props: ChoiceProps) {
  const { t } = useI18n();
  return (
    <Stack direction="row" spacing={1} sx={ROW_SX}>
      <FormControl size="small" sx={WIDTH_200} disabled={props.projectLocked}>
        <InputLabel id="diag-project">{t('diagnosis.project')}</InputLabel>
        <Select
          labelId="diag-project"
          label={t('diagnosis.project')}
          value={props.projectId}
          onChange={(e) => props.onProject(e.target.value)}
          data-testid="diagnosis-project"
        >
          {props.projects.map((p) => (
            <MenuItem key={p.id} value={p.id}>
              {p.name}
            </MenuItem>
          ))}
        </Select>
      </FormControl>
      <FormControl size="small" sx={WIDTH_140}>
        <InputLabel id="diag-family">{t('diagnosis.family')}</InputLabel>
        <Select labelId="diag-family" label={t('diagnosis.family')} value={props.family} onChange={(e) => props.onFamily(e.target.value)}>
          {props.families.map((f) => (
            <MenuItem key={f.value} value={f.value}>
              {f.label}
            </MenuItem>
          ))}
        </Select>
      </FormControl>
      <FormControl size="small" sx={WIDTH_120}>
        {/* The default effort is a value of its own ("Default"): shown, it keeps the label above the
            field, where the whole label fits. */}
        <InputLabel id="diag-effort" shrink>
          {t('diagnosis.effort')}
        </InputLabel>
        <Select
          labelId="diag-effort"
          label={t('diagnosis.effort')}
          value={props.effort}
          displayEmpty
          notched
          onChange={(e) => props.onEffort(e.target.value)}
        >
          {EFFORTS.map((f) => (
            <MenuItem key={f || 'default'} value={f}>
              {f ? t(`diagnosis.efforts.${f}`) : t('diagnosis.efforts.default')}
            </MenuItem>
          ))}
        </Select>
      </FormControl>
      <FormControl size="small" sx={WIDTH_180} disabled={!props.toolMode}>
        <InputLabel id="diag-toolmode">{t('settings.authorization.mode')}</InputLabel>
        <Select labelId="diag-toolmode" label={t('settings.authorization.mode')} value={props.toolMode} onChange={(e) => props.onToolMode(e.target.value)}>
          {OFFERED_AUTHZ_MODES.map((m) => (
            <MenuItem key={m} value={m}>
              {t(`settings.authorization.modes.${m}`)}
            </MenuItem>
          ))}
        </Select>
      </FormControl>
    </Stack>
  );
});
