import { memo, useState, type KeyboardEvent } from 'react';
import { Box, Button, Chip, List, ListItem, ListItemText, Stack, TextField, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { contextLine } from '../../hooks/session/format';
import { endReasonKey } from '../../hooks/session/stream';
import type { FileChange, RuntimeInfo, Summary, TerminalLine, ViewState } from '../../hooks/session/transcript';

export const FileChangesPanel = memo(function FileChangesPanel(props: { changes: FileChange[]; onRevert(change: FileChange): void }) {
  const { t } = useI18n();
  if (props.changes.length === 0) {
    return (
      <Typography variant="body2" color="text.secondary">
        {t('diagnosis.files.empty')}
      </Typography>
    );
  }
  return (
    <List dense disablePadding data-testid="file-changes">
      {props.changes.map((f) => (
        <ListItem
          key={`${f.snapshotId}:${f.path}`}
          disableGutters
          data-testid="file-change"
          data-status={f.status}
          secondaryAction={
            f.status === 'active' && (
              <Button size="small" onClick={() => props.onRevert(f)} aria-label={t('diagnosis.files.revertPath', { path: f.path })}>
                {t('diagnosis.files.revert')}
              </Button>
            )
          }
        >
          <ListItemText
            primary={f.path}
            secondary={`${t(`diagnosis.files.kind.${f.kind}`)} · ${t(`diagnosis.files.status.${f.status}`)}${f.partial ? ` · ${t('diagnosis.files.partial')}` : ''}`}
            slotProps={{ primary: { sx: { overflowWrap: 'anywhere', pr: 8 } } }}
          />
        </ListItem>
      ))}
    </List>
  );
});

interface TerminalGroup {
  id: string;
  name: string;
  command: string;
  lines: TerminalLine[];
  state: 'running' | 'finished' | 'failed';
}

function groups(lines: TerminalLine[]): TerminalGroup[] {
  const map = new Map<string, TerminalGroup>();
  for (const l of lines) {
    const g = map.get(l.id) ?? { id: l.id, name: l.name, command: l.command, lines: [], state: 'running' as const };
    if (l.name) g.name = l.name;
    if (l.command) g.command = l.command;
    if (l.line) g.lines.push(l);
    if (l.closed) g.state = l.exitError ? 'failed' : 'finished';
    map.set(l.id, g);
  }
  return [...map.values()];
}

export const TerminalPanel = memo(function TerminalPanel(props: { lines: TerminalLine[]; onInput(id: string, input: string): void }) {
  const { t } = useI18n();
  const [typed, setTyped] = useState<Record<string, string>>({});
  const list = groups(props.lines);
  if (list.length === 0) return null;
  const onKey = (id: string) => (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      props.onInput(id, `${typed[id] ?? ''}\n`);
      setTyped((v) => ({ ...v, [id]: '' }));
    } else if (e.ctrlKey && (e.key === 'c' || e.key === 'd') && !(typed[id] ?? '')) {
      e.preventDefault();
      props.onInput(id, e.key === 'c' ? '\u0003' : '\u0004');
    }
  };
  return (
    <Stack spacing={1} data-testid="terminal-panel">
      {list.map((g) => (
        <Box key={g.id}>
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
            <Typography variant="subtitle2">{g.name || g.command || g.id}</Typography>
            <Chip size="small" label={t(`diagnosis.terminal.${g.state}`)} />
          </Stack>
          <Box component="pre" sx={{ fontSize: 12, maxHeight: 200, overflow: 'auto', bgcolor: 'action.hover', p: 1, m: 0, whiteSpace: 'pre-wrap' }}>
            {g.lines.map((l) => l.line).join('\n')}
          </Box>
          {g.state === 'running' && (
            <TextField
              size="small"
              fullWidth
              value={typed[g.id] ?? ''}
              onChange={(e) => setTyped((v) => ({ ...v, [g.id]: e.target.value }))}
              onKeyDown={onKey(g.id)}
              slotProps={{ htmlInput: { 'aria-label': t('diagnosis.terminal.input', { name: g.name || g.id }) } }}
            />
          )}
        </Box>
      ))}
    </Stack>
  );
});

export const BrowserPanel = memo(function BrowserPanel(props: { url: string; onOpen(): void }) {
  const { t } = useI18n();
  if (!props.url) return null;
  return (
    <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }} data-testid="browser-panel">
      <Typography variant="body2" sx={{ overflowWrap: 'anywhere', flex: 1 }}>
        {props.url}
      </Typography>
      <Button size="small" onClick={props.onOpen}>
        {t('diagnosis.browser.open')}
      </Button>
    </Stack>
  );
});

const LIST_SX = { display: 'grid', gridTemplateColumns: 'auto 1fr', columnGap: 2, rowGap: 0.5, m: 0 };
const ROW_SX = { display: 'contents' };
const VALUE_SX = { m: 0, overflowWrap: 'anywhere' };

// One line of the information: a change of the run's status draws only the lines it changes.
const InfoRow = memo(function InfoRow(props: { name: string; value: string | number }) {
  const { t } = useI18n();
  return (
    <Box sx={ROW_SX}>
      <Typography component="dt" variant="caption" color="text.secondary">
        {t(`diagnosis.info.${props.name}`)}
      </Typography>
      <Typography component="dd" variant="caption" sx={VALUE_SX}>
        {props.value}
      </Typography>
    </Box>
  );
});

// Given only what it shows, so a change elsewhere in the view leaves it as it is.
export const InfoPanel = memo(function InfoPanel(props: {
  status: string;
  info: RuntimeInfo;
  context: ViewState['context'];
  usage: ViewState['usage'];
  goals: ViewState['goals'];
  tasks: ViewState['tasks'];
  projectRoot: string;
  toolMode: string;
  toolOverrides: number;
}) {
  const { projectRoot, context, usage, goals, tasks } = props;
  const { t, locale } = useI18n();
  const i = props.info;
  const time = (ms: number) => (ms ? new Date(ms).toLocaleTimeString(locale) : '-');
  // A word the dictionary has, in the user's language; any other as it stands.
  const known = (key: string, raw: string) => {
    const said = t(key);
    return said === key ? raw : said;
  };
  const rows: Array<[string, string | number]> = [
    ['status', t(`diagnosis.status.${props.status}`)],
    ['project', projectRoot || '-'],
    ['modelFamily', known(`diagnosis.families.${i.modelFamily}`, i.modelFamily)],
    ['provider', i.providerName || '-'],
    ['model', i.modelName || '-'],
    ['effort', i.reasoningEffort ? known(`diagnosis.efforts.${i.reasoningEffort}`, i.reasoningEffort) : '-'],
    ['round', i.roundNo],
    ['toolMode', props.toolMode ? t(`settings.authorization.modes.${props.toolMode}`) : t('diagnosis.info.unknown')],
    ['toolOverrides', props.toolOverrides],
    ['tools', i.tools],
    ['toolCalls', i.toolCalls],
    ['failedToolCalls', i.failedToolCalls],
    ['lastTool', i.lastTool || '-'],
    ['switches', i.providerSwitches],
    ['started', time(i.startedAt)],
    ['ended', time(i.endedAt)],
    ['endReason', i.endReason ? known(`diagnosis.endReasons.${endReasonKey(i.endReason) ?? i.endReason}`, i.endReason) : '-'],
  ];
  if (context) rows.push(['context', contextLine(t, locale, context)]);
  if (usage) {
    const u = usage;
    rows.push(['tokens', `${Number(u.prompt_tokens ?? 0)} / ${Number(u.completion_tokens ?? 0)}`]);
    if (u.charged_credits !== undefined) rows.push(['credits', String(u.charged_credits)]);
    if (u.balance_after !== undefined) rows.push(['balance', String(u.balance_after)]);
  }
  return (
    <>
      <Box component="dl" sx={LIST_SX} data-testid="info-panel">
        {rows.map(([k, v]) => (
          <InfoRow key={k} name={k} value={v} />
        ))}
      </Box>
      {goals.length + tasks.length > 0 && (
        <List dense disablePadding aria-label={t('diagnosis.info.plan')} sx={{ mt: 1 }}>
          {[...goals, ...tasks].map((g, i) => (
            <ListItem key={i} disableGutters>
              <ListItemText primary={String(g.title ?? g.content ?? '')} secondary={String(g.status ?? '')} />
            </ListItem>
          ))}
        </List>
      )}
    </>
  );
});

// The latest compaction summary; a changed, non-empty text replaces it in the session's context.
export const SummaryPanel = memo(function SummaryPanel(props: { summary: Summary; onSave(text: string): Promise<boolean> }) {
  const { t } = useI18n();
  const [draft, setDraft] = useState<string | null>(null);
  const { summary } = props;
  const changed = draft !== null && draft.trim() !== '' && draft.trim() !== summary.text.trim();
  return (
    <Box data-testid="summary-panel">
      <Typography variant="caption" color="text.secondary" component="p">
        {t('diagnosis.summary.meta', { count: summary.messages, seq: summary.seq })}
        {summary.edited ? ` · ${t('diagnosis.summary.edited')}` : ''}
      </Typography>
      {draft === null ? (
        <>
          <Typography variant="body2" sx={{ whiteSpace: 'pre-wrap', maxHeight: 200, overflowY: 'auto' }}>
            {summary.text}
          </Typography>
          <Button size="small" onClick={() => setDraft(summary.text)} disabled={summary.seq <= 0}>
            {t('diagnosis.summary.edit')}
          </Button>
        </>
      ) : (
        <>
          <TextField
            fullWidth
            multiline
            minRows={4}
            maxRows={12}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            slotProps={{ htmlInput: { 'aria-label': t('diagnosis.summary.title') } }}
          />
          <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
            <Button
              size="small"
              variant="contained"
              disabled={!changed}
              onClick={() => void props.onSave(draft.trim()).then((ok) => ok && setDraft(null))}
            >
              {t('common.save')}
            </Button>
            <Button size="small" onClick={() => setDraft(null)}>
              {t('common.cancel')}
            </Button>
          </Stack>
        </>
      )}
    </Box>
  );
});
