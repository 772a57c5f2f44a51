import { Button, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { shownStatus, type FileChange, type ViewState } from '../../hooks/session/transcript';
import { BrowserPanel, FileChangesPanel, InfoPanel, SummaryPanel, TerminalPanel } from './Panels';

const FIRST_HEADING_SX = { mb: 1 };
const HEADING_SX = { mt: 2, mb: 1 };
const BUTTON_SX = { mt: 1 };

// Beside the conversation: the run's information, the files it changed (revert, checkpoints),
// the compaction summary, the agent's terminals and the browser tool's page.
export function SidePanel(props: {
  view: ViewState;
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
  const { view } = props;
  return (
    <>
      <Typography variant="subtitle1" component="h2" sx={FIRST_HEADING_SX}>
        {t('diagnosis.info.title')}
      </Typography>
      <InfoPanel
        status={shownStatus(view)}
        info={view.info}
        context={view.context}
        usage={view.usage}
        goals={view.goals}
        tasks={view.tasks}
        projectRoot={props.projectRoot}
        toolMode={props.toolMode}
        toolOverrides={props.toolOverrides}
      />
      <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
        {t('diagnosis.files.title')}
      </Typography>
      <FileChangesPanel changes={view.fileChanges} onRevert={props.onRevert} />
      {!props.saved && (
        <Button size="small" sx={BUTTON_SX} onClick={props.onSnapshots} data-testid="open-snapshots">
          {t('diagnosis.snapshots.title')}
        </Button>
      )}
      {view.summary && view.summary.text && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.summary.title')}
          </Typography>
          <SummaryPanel summary={view.summary} onSave={props.onSaveSummary} />
        </>
      )}
      {view.terminal.length > 0 && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.terminal.title')}
          </Typography>
          <TerminalPanel lines={view.terminal} onInput={props.onTerminalInput} />
        </>
      )}
      {view.browserUrl && (
        <>
          <Typography variant="subtitle1" component="h2" sx={HEADING_SX}>
            {t('diagnosis.browser.title')}
          </Typography>
          <BrowserPanel url={view.browserUrl} onOpen={props.onOpenBrowser} />
        </>
      )}
    </>
  );
}
