import { useState } from 'react';
import { Box, Button, Checkbox, Chip, FormControlLabel, Radio, RadioGroup, Stack, TextField, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { initialDrafts, type QuestionDraft } from '../../hooks/session/stream';
import type { PendingQuestion } from '../../hooks/session/transcript';
import { AskingCard } from './ApprovalCard';

export function QuestionCard(props: { item: PendingQuestion; onAnswer(drafts: Record<string, QuestionDraft> | null): void }) {
  const { t } = useI18n();
  const { item } = props;
  const [drafts, setDrafts] = useState(() => initialDrafts(item.questions));
  const edit = (id: string, change: Partial<QuestionDraft>) => setDrafts((d) => ({ ...d, [id]: { ...d[id], ...change } }));
  const done = item.state !== 'pending';
  // A question that appears takes the focus, as an authorization does.
  return (
    <AskingCard asking={item.state === 'pending'} testId="ask-card" callId={item.callId}>
      {(headingId) => (
        <>
          <Typography variant="subtitle1" component="h2" id={headingId} sx={{ fontWeight: 600, mb: 1 }}>
            {t('diagnosis.ask.title')}
          </Typography>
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
                <Typography variant="subtitle2" component="p" id={labelId}>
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
        </>
      )}
    </AskingCard>
  );
}
