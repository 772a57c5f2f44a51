import { memo, useState } from 'react';
import { Box, Button, Checkbox, Chip, FormControlLabel, Paper, Radio, RadioGroup, Stack, TextField, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { Markdown } from '../Markdown';
import { initialDrafts, type QuestionDraft } from '../../hooks/session/stream';
import type { Block, Message, PendingAuthz, PendingQuestion, Said, ToolCall } from '../../hooks/session/transcript';

type T = (key: string, params?: Record<string, string | number>) => string;

export const say = (t: T, s: Said | null | undefined): string => (!s ? '' : 'text' in s ? s.text : t(s.key, s.params));

function ToolCallView({ call }: { call: ToolCall }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const state = call.phase === 'started' ? 'running' : call.ok ? 'ok' : 'failed';
  return (
    <Paper variant="outlined" sx={{ p: 1, my: 1 }} data-testid="tool-call" data-call-id={call.callId} data-state={state}>
      <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
        <Typography variant="body2" sx={{ fontFamily: 'monospace', fontWeight: 600 }}>
          {call.tool}
        </Typography>
        <Chip size="small" label={t(`diagnosis.tool.${state}`)} color={state === 'failed' ? 'error' : state === 'ok' ? 'success' : 'default'} />
        {call.path && (
          <Typography variant="caption" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
            {call.path}
          </Typography>
        )}
        {call.durationMs > 0 && <Typography variant="caption">{t('diagnosis.tool.duration', { ms: call.durationMs })}</Typography>}
        {(call.args || call.output) && (
          <Button size="small" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
            {open ? t('diagnosis.tool.hide') : t('diagnosis.tool.show')}
          </Button>
        )}
      </Stack>
      {open && (
        <Box component="pre" sx={{ fontSize: 12, whiteSpace: 'pre-wrap', wordBreak: 'break-word', m: 0, mt: 1 }}>
          {call.args}
          {call.args && call.output ? '\n\n' : ''}
          {call.output}
          {call.truncated ? `\n${t('diagnosis.tool.truncated')}` : ''}
        </Box>
      )}
      {call.errorCode && (
        <Typography variant="caption" color="error">
          {call.errorCode}
        </Typography>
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

// Messages do not change once the turn moved on, so only the open one renders again.
export const MessageView = memo(function MessageView({ message }: { message: Message }) {
  const { t } = useI18n();
  const body = message.said ? say(t, message.said) : message.text;
  if (message.kind === 'assistant') {
    return (
      <Box data-testid="msg-assistant" data-seq={message.seq} sx={{ my: 1.5 }}>
        {message.blocks.map((b, i) => (
          <BlockView key={i} block={b} />
        ))}
      </Box>
    );
  }
  const user = message.kind === 'user';
  return (
    <Box
      data-testid={`msg-${message.kind}`}
      data-seq={message.seq}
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
  );
});

export function ApprovalCard(props: { item: PendingAuthz; count: number; onAnswer(decision: 'once' | 'session' | 'deny'): void }) {
  const { t } = useI18n();
  const { item } = props;
  return (
    <Paper
      variant="outlined"
      role="region"
      aria-label={t('diagnosis.authz.title')}
      data-testid="authz-card"
      data-call-id={item.callId}
      sx={{ p: 2, my: 1, borderColor: 'warning.main' }}
    >
      <Typography variant="subtitle2" component="h2">
        {t('diagnosis.authz.heading', { tool: item.tool })}
        {props.count > 1 ? ` (${props.count})` : ''}
      </Typography>
      {item.summary && (
        <Typography variant="body2" sx={{ mt: 1, whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>
          {item.summary}
        </Typography>
      )}
      {item.args && (
        <Box component="pre" sx={{ fontSize: 12, whiteSpace: 'pre-wrap', wordBreak: 'break-all', maxHeight: 160, overflow: 'auto' }}>
          {item.args}
        </Box>
      )}
      {item.autoReviewReason && (
        <Typography variant="caption" color="text.secondary" component="p">
          {t('diagnosis.authz.autoReview', { reason: item.autoReviewReason })}
        </Typography>
      )}
      {item.queued && (
        <Typography variant="caption" component="p">
          {t('diagnosis.authz.queued')}
        </Typography>
      )}
      {item.error && (
        <Typography variant="body2" color="error" data-testid="authz-error">
          {say(t, item.error)}
        </Typography>
      )}
      <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
        <Button variant="contained" disabled={item.submitting} onClick={() => props.onAnswer('once')} data-testid="authz-once">
          {t('diagnosis.authz.once')}
        </Button>
        <Button variant="outlined" disabled={item.submitting} onClick={() => props.onAnswer('session')} data-testid="authz-session">
          {t('diagnosis.authz.session')}
        </Button>
        <Button color="error" disabled={item.submitting} onClick={() => props.onAnswer('deny')} data-testid="authz-deny">
          {t('diagnosis.authz.deny')}
        </Button>
      </Stack>
    </Paper>
  );
}

export function QuestionCard(props: { item: PendingQuestion; onAnswer(drafts: Record<string, QuestionDraft> | null): void }) {
  const { t } = useI18n();
  const { item } = props;
  const [drafts, setDrafts] = useState(() => initialDrafts(item.questions));
  const edit = (id: string, change: Partial<QuestionDraft>) => setDrafts((d) => ({ ...d, [id]: { ...d[id], ...change } }));
  const done = item.state !== 'pending';
  return (
    <Paper variant="outlined" role="region" aria-label={t('diagnosis.ask.title')} data-testid="ask-card" data-call-id={item.callId} sx={{ p: 2, my: 1 }}>
      {item.questions.map((q) => {
        const d = drafts[q.id];
        const labelId = `ask-${item.callId}-${q.id}`.replace(/[^A-Za-z0-9_-]/g, '_');
        return (
          <Box key={q.id} sx={{ mb: 2 }}>
            {q.header && (
              <Typography variant="overline" component="p">
                {q.header}
              </Typography>
            )}
            <Typography variant="subtitle2" id={labelId}>
              {q.question}
            </Typography>
            {q.description && (
              <Typography variant="body2" color="text.secondary">
                {q.description}
              </Typography>
            )}
            {q.multiSelect ? (
              <Stack role="group" aria-labelledby={labelId}>
                {q.options.map((o) => (
                  <FormControlLabel
                    key={o.value}
                    disabled={done}
                    control={
                      <Checkbox
                        checked={d.selected.includes(o.value)}
                        onChange={(e) =>
                          edit(q.id, { selected: e.target.checked ? [...d.selected, o.value] : d.selected.filter((v) => v !== o.value) })
                        }
                      />
                    }
                    label={o.description ? `${o.label} — ${o.description}` : o.label}
                  />
                ))}
              </Stack>
            ) : (
              <RadioGroup aria-labelledby={labelId} value={d.selected[0] ?? ''} onChange={(e) => edit(q.id, { selected: [e.target.value] })}>
                {q.options.map((o) => (
                  <FormControlLabel
                    key={o.value}
                    value={o.value}
                    disabled={done}
                    control={<Radio />}
                    label={o.description ? `${o.label} — ${o.description}` : o.label}
                  />
                ))}
              </RadioGroup>
            )}
            {(q.allowOther || q.options.length === 0) && (
              <TextField
                size="small"
                fullWidth
                disabled={done}
                label={t('diagnosis.ask.other')}
                placeholder={q.placeholder}
                value={d.other}
                onChange={(e) => edit(q.id, { other: e.target.value })}
              />
            )}
          </Box>
        );
      })}
      {done ? (
        <Chip size="small" label={t(`diagnosis.ask.${item.state}`)} data-testid="ask-state" />
      ) : (
        <Stack direction="row" spacing={1}>
          <Button variant="contained" onClick={() => props.onAnswer(drafts)} data-testid="ask-submit">
            {t('diagnosis.ask.submit')}
          </Button>
          <Button onClick={() => props.onAnswer(null)} data-testid="ask-skip">
            {t('diagnosis.ask.skip')}
          </Button>
        </Stack>
      )}
    </Paper>
  );
}
