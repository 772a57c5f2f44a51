import { memo, useState } from 'react';
import { Box, Button, Chip, Paper, Stack, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { Markdown } from '../Markdown';
import { errorDetails, errorSentence, inLanguage, reasonLine } from '../../hooks/session/errors';
import { REFUSALS, type Block, type ProbeView, type Said, type ToolCall } from '../../hooks/session/transcript';
import type { Row } from './transcriptWindow';

type T = (key: string, params?: Record<string, unknown>) => string;

// A tool a line names goes by its name in words, as on its card.
export const say = (t: T, s: Said | null | undefined): string => {
  if (!s) return '';
  if ('text' in s) return s.text;
  const params = s.params && typeof s.params.tool === 'string' ? { ...s.params, tool: toolTitle(t, s.params.tool) } : s.params;
  return t(s.key, s.error ? { ...params, action: errorSentence(t, s.error.code, s.error.message) } : params);
};

// What a call does, in the user's words: the tool's own name for a tool the dictionary does not
// know (the name stays in the details either way).
export function toolTitle(t: T, tool: string): string {
  const known = (key: string, params?: Record<string, unknown>) => {
    const said = t(key, params);
    return said === key ? '' : said;
  };
  const mcp = /^mcp__(.+?)__(.+)$/.exec(tool);
  if (mcp) return t('diagnosis.toolNames.mcp', { server: mcp[1], tool: mcp[2] });
  const probe = /^(.+)_snapshot$/.exec(tool);
  const area = probe && tool !== 'computer_status_snapshot' ? known(`diagnosis.probeAreas.${probe[1]}`) : '';
  if (area) return t('diagnosis.toolNames.probe', { area });
  return known(`diagnosis.toolNames.${tool}`) || tool;
}

// The area a probe checks, in the user's words.
export function probeArea(t: T, tool: string): string {
  const key = `diagnosis.probeAreas.${tool.replace(/_snapshot$/, '')}`;
  const said = t(key);
  return said === key ? tool : said;
}

// What a probe found, in words: a sentence, and the list under Details (each area and whether it
// answered, or each reading and its value).
export function probeWords(t: T, probe: ProbeView): { sentence: string; rows: Array<[string, string]> } {
  const coarse = probe.kind === 'probe' || probe.coarse ? ` ${t('diagnosis.probe.coarse')}` : '';
  if (probe.kind === 'probe') {
    return {
      sentence: t('diagnosis.probe.one', { area: probeArea(t, probe.area) }) + coarse,
      rows: probe.readings.map(([name, value]) => [name.replace(/_/g, ' ').replace(/\./g, ' › '), value]),
    };
  }
  return {
    sentence: t('diagnosis.probe.overview', { total: probe.total, answered: probe.answered }) + coarse,
    rows: probe.areas.map((a) => [
      probeArea(t, a.area),
      a.ok ? t('diagnosis.probe.answered') : /TIMEOUT/i.test(a.errorCode) ? t('diagnosis.probe.noTime') : t('diagnosis.probe.failed'),
    ]),
  };
}

// Why a call did not run, in the user's words; the refusal's own reason goes beside it.
export function refusalSentence(t: T, call: ToolCall, locale: string): { sentence: string; reason: string } {
  const kind = REFUSALS.includes(call.refused) ? call.refused : 'other';
  const key = kind === 'unsupported' && call.tool === 'browser' ? 'unsupportedBrowser' : kind;
  const reason = inLanguage(call.reason, locale);
  // The rule's name is part of its sentence, and an unattended run's refusal is said whole by it
  // (the service's text stays under Details); the other reasons are the checkers' own words, kept
  // for the details when they are not in the user's language (the output there says them).
  const own = kind === 'rule' || kind === 'unattended';
  return { sentence: t(`diagnosis.refused.${key}`, { tool: call.tool, reason }), reason: own ? '' : reasonLine(call.reason, locale).line };
}

// What a row names beside its tool: the file it touches, the command it runs (program and
// arguments), or the program a terminal starts.
export function callTarget(call: ToolCall): string {
  if (call.path) return call.path;
  if (call.tool !== 'run_command' && call.tool !== 'terminal') return '';
  let args: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(call.args);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return '';
    args = parsed as Record<string, unknown>;
  } catch {
    return '';
  }
  const word = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  const program = word(args.command) || word(args.name);
  if (!program) return '';
  const rest = Array.isArray(args.args) ? args.args.filter((a): a is string => typeof a === 'string') : [];
  // A terminal's row names its program; its arguments are under Details.
  if (call.tool === 'terminal') return program;
  return [program, ...rest].map((a) => (/[\s"']/.test(a) || a === '' ? JSON.stringify(a) : a)).join(' ');
}

// The error code under Details: the code of a refusal only where someone chose it; a block or a
// refusal nobody chose is said by its sentence.
export function detailsCode(call: ToolCall): string {
  if (!call.errorCode) return '';
  if (call.refused && call.refused !== 'denied') return '';
  return call.errorCode;
}

// The call's output under Details, with a refusal's reason in the user's language where the
// interface can say it so (the service got it as it stands).
export function detailsOutput(call: ToolCall, locale: string): string {
  const reason = call.reason.trim();
  if (!call.refused || !reason || !call.output.includes(reason)) return call.output;
  return call.output.replace(reason, inLanguage(reason, locale));
}

function ToolCallView({ call }: { call: ToolCall }) {
  const { t, locale } = useI18n();
  const [open, setOpen] = useState(false);
  const state = call.phase === 'started' ? 'running' : call.ok ? 'ok' : call.refused ? 'refused' : 'failed';
  const refusal = call.refused ? refusalSentence(t, call, locale) : null;
  const probe = call.probe && state === 'ok' ? probeWords(t, call.probe) : null;
  const target = callTarget(call);
  const code = detailsCode(call);
  return (
    <Paper variant="outlined" sx={{ p: 1, my: 1 }} data-testid="tool-call" data-call-id={call.callId} data-state={state} data-refused={call.refused || undefined}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
        <Typography variant="body2" sx={{ fontWeight: 600 }} data-testid="tool-title">
          {toolTitle(t, call.tool)}
        </Typography>
        <Chip size="small" label={t(`diagnosis.tool.${state}`)} color={state === 'failed' || state === 'refused' ? 'error' : state === 'ok' ? 'success' : 'default'} />
        {target && (
          <Typography variant="caption" color="text.secondary" sx={{ overflowWrap: 'anywhere' }} data-testid="tool-target">
            {target}
          </Typography>
        )}
        {call.durationMs > 0 && <Typography variant="caption">{t('diagnosis.tool.duration', { ms: call.durationMs })}</Typography>}
        {(call.args || call.output) && (
          <Button size="small" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
            {open ? t('diagnosis.tool.hide') : t('diagnosis.tool.show')}
          </Button>
        )}
      </Stack>
      {refusal && (
        <Typography variant="body2" color="error" component="p" data-testid="refusal">
          {refusal.sentence}
          {refusal.reason && (
            <Box component="span" sx={{ display: 'block', color: 'text.secondary' }}>
              {t('diagnosis.refused.reasonLine', { reason: refusal.reason })}
            </Box>
          )}
        </Typography>
      )}
      {probe && (
        <Typography variant="body2" component="p" data-testid="probe-summary">
          {probe.sentence}
        </Typography>
      )}
      {!refusal && state === 'failed' && (
        <Typography variant="body2" color="error" component="p" data-testid="tool-error">
          {errorSentence(t, call.errorCode, call.output, call.tool)}
        </Typography>
      )}
      {open && probe && (
        <Box
          component="table"
          data-testid="probe-list"
          aria-label={call.probe?.kind === 'overview' ? t('diagnosis.probe.areas') : t('diagnosis.probe.readings')}
          sx={{ fontSize: 13, mt: 1, borderCollapse: 'collapse', '& td': { pr: 2, verticalAlign: 'top' } }}
        >
          <tbody>
            {probe.rows.map(([name, value], i) => (
              <tr key={i}>
                <td>{name}</td>
                <td>{value}</td>
              </tr>
            ))}
          </tbody>
        </Box>
      )}
      {open && !probe && (
        <Box component="pre" sx={{ fontSize: 12, whiteSpace: 'pre-wrap', wordBreak: 'break-word', m: 0, mt: 1 }}>
          {`${call.tool}\n`}
          {call.args}
          {call.args && call.output ? '\n\n' : ''}
          {detailsOutput(call, locale)}
          {call.truncated ? `\n${t('diagnosis.tool.truncated')}` : ''}
          {code ? `\n${t('diagnosis.errorCode', { code: errorDetails(code, '') })}` : ''}
        </Box>
      )}
    </Paper>
  );
}

// A turn keeps its finished blocks as they were, so a streamed piece renders only the last one.
const BlockView = memo(function BlockView({ block }: { block: Block }) {
  const { t } = useI18n();
  if (block.type === 'tool') return <ToolCallView call={block.call} />;
  if (block.type === 'status')
    return (
      <Typography variant="caption" color="text.secondary" component="p" data-testid="status-line">
        {say(t, block.said)}
      </Typography>
    );
  if (block.type === 'reasoning')
    return (
      <Box component="details" sx={{ color: 'text.secondary', my: 1 }}>
        <Box component="summary" sx={{ cursor: 'pointer' }}>
          {t('diagnosis.reasoning')}
        </Box>
        <Markdown text={block.text} />
      </Box>
    );
  return <Markdown text={block.text} />;
});

// A row of an assistant turn: a few of its blocks, compared one by one, so a streamed piece renders
// the row it lands in only. Its margins stay inside it, so its measured height is the space it takes.
const ROW_STYLE = { display: 'flow-root' } as const;

const TurnRow = memo(
  function TurnRow({ row }: { row: Row }) {
    return (
      <div data-row={row.key} style={{ ...ROW_STYLE, paddingTop: row.first ? 12 : 0, paddingBottom: row.last ? 12 : 0 }}>
        {row.blocks.map((b, i) => (
          <BlockView key={i} block={b} />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.row.key === b.row.key &&
    a.row.first === b.row.first &&
    a.row.last === b.row.last &&
    a.row.blocks.length === b.row.blocks.length &&
    a.row.blocks.every((x, i) => x === b.row.blocks[i]),
);

// A user or system message: the rows are made anew for every change of the transcript, the
// message stays the same object while it does not change.
const SaidRow = memo(function SaidRow({ row }: { row: Row }) {
  const { t } = useI18n();
  const message = row.message;
  const body = message.said ? say(t, message.said) : message.text;
  const user = message.kind === 'user';
  return (
    <div data-row={row.key} style={ROW_STYLE}>
      <Box
        sx={{
          my: 1.5,
          ml: user ? 'auto' : 0,
          maxWidth: user ? '80%' : '100%',
          px: 1.5,
          py: 1,
          borderRadius: 2,
          bgcolor: user ? 'action.selected' : 'transparent',
          color: user ? 'text.primary' : 'text.secondary',
          whiteSpace: 'pre-wrap',
          wordBreak: 'break-word',
        }}
      >
        <Typography variant="body2" component="div">
          {body}
        </Typography>
        {message.queued && <Chip size="small" label={t('diagnosis.queued')} sx={{ mt: 0.5 }} />}
      </Box>
    </div>
  );
}, (a, b) => a.row.key === b.row.key && a.row.message === b.row.message);

// A message with those of its rows that are in the page. Its place in the conversation is told to
// screen readers, since the messages far from the view are not in the page.
export function MessageRows({ rows, position, count }: { rows: Row[]; position: number; count: number }) {
  const message = rows[0].message;
  return (
    <div data-testid={`msg-${message.kind}`} data-seq={message.seq} role="article" aria-posinset={position} aria-setsize={count}>
      {rows.map((r) => (message.kind === 'assistant' ? <TurnRow key={r.key} row={r} /> : <SaidRow key={r.key} row={r} />))}
    </div>
  );
}
