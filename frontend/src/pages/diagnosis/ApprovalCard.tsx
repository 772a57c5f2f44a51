import { Box, Button, Paper, Stack, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import type { PendingAuthz } from '../../hooks/session/transcript';
import { say } from './Transcript';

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
