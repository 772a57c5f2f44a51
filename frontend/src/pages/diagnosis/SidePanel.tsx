import { memo, useMemo } from 'react';
import { Button, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import type { FileChange, ViewState } from '../../hooks/session/transcript';
import { BrowserPanel, FileChangesPanel, InfoPanel, SummaryPanel, TerminalPanel } from './Panels';

const FIRST_HEADING_SX = { mb: 1 };
const HEADING_SX = { mt: 2, mb: 1 };
const BUTTON_SX = { mt: 1 };

// Beside the conversation: the run's information, the files it changed (revert, checkpoints),
// the compaction summary, the agent's terminals and the browser tool's page. Given only the
// fields it shows, so the transcript's streaming leaves it as it is.
export const SidePanel = memo(function SidePanel(props: {
  status: string;
  info: ViewState['info'];
  context: ViewState['context'];
  usage: ViewState['usage'];
  goals: ViewState['goals'];
  tasks: ViewState['tasks'];
  fileChanges: ViewState['fileChanges'];
  summary: ViewState['summary'];
  terminal: ViewState['terminal'];
  browserUrl: string;
  projectRoot: string;
  toolMode: string;
  toolOverrides: number;
  saved: boolean;
  onRevert(change: FileChange): void;
  onSnapshots(): void;
  onSaveSummary(text: string): Promise<boolean>;
  onTerminalInput(id: string, data: string): void;
  onOpenBrowser(): void;
}) {
  const { t } = useI18n();
  const { fileChanges, onRevert, onSnapshots, saved } = props;
  // What stays the same while the run's status and information change.
  const heading = useMemo(
    () => (
      <Typography variant="subtitle1" component="h2" sx={FIRST_HEADING_SX}>
        {t('diagnosis.info.title')}
      </Typography>
    ),
    [t],
  );
  const files = useMemo(
    () => (
      <>
        <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
          {t('diagnosis.files.title')}
        </Typography>
        <FileChangesPanel changes={fileChanges} onRevert={onRevert} />
        {!saved && (
          <Button size="small" sx={BUTTON_SX} onClick={onSnapshots} data-testid="open-snapshots">
            {t('diagnosis.snapshots.title')}
          </Button>
        )}
      </>
    ),
    [t, fileChanges, onRevert, saved, onSnapshots],
  );
  return (
    <>
      {heading}
      <InfoPanel
        status={props.status}
        info={props.info}
        context={props.context}
        usage={props.usage}
        goals={props.goals}
        tasks={props.tasks}
        projectRoot={props.projectRoot}
        toolMode={props.toolMode}
        toolOverrides={props.toolOverrides}
      />
      {files}
      {props.summary && props.summary.text && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.summary.title')}
          </Typography>
          <SummaryPanel summary={props.summary} onSave={props.onSaveSummary} />
        </>
      )}
      {props.terminal.length > 0 && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.terminal.title')}
          </Typography>
          <TerminalPanel lines={props.terminal} onInput={props.onTerminalInput} />
        </>
      )}
      {props.browserUrl && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.browser.title')}
          </Typography>
          <BrowserPanel url={props.browserUrl} onOpen={props.onOpenBrowser} />
        </>
      )}
    </>
  );
});
