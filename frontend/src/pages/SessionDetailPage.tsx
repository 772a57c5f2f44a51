import { Alert, Box, Paper, Stack, Table, TableBody, TableCell, TableHead, TableRow, Typography } from '@mui/material';
import type { HistoryMessage } from '../services/history';
import { useI18n } from '../frame/appearance';
import { useSessionDetail } from '../hooks/history';
import type { PageProps } from '../frame/routes';
import { PageBody, PageHeader, StatusChip, sessionName, statusLabel, LoadFailure } from './common';

// What a transcript message shows: its text, else the text of its blocks.
export function messageText(m: HistoryMessage): string {
  if (m.content.trim() !== '') return m.content;
  return m.contentBlocks
    .map((b) => b.text.trim())
    .filter(Boolean)
    .join('\n\n');
}

export default function SessionDetailPage({ params }: PageProps) {
  const { t } = useI18n();
  const id = params.sessionId ?? '';
  const detail = useSessionDetail(id);

  if (!id) {
    return (
      <PageBody testId="page-session-detail">
        <PageHeader title={t('routes.session-detail')} />
        <Alert severity="warning">{t('sessionDetail.missingId')}</Alert>
      </PageBody>
    );
  }
  const s = detail.data?.session;
  const dash = (v: string) => v || '-';
  return (
    <PageBody testId="page-session-detail">
      <PageHeader title={s ? sessionName(t, s.title) : t('routes.session-detail')} />
      <LoadFailure query={detail} />
      {s && (
        <Stack spacing={1} sx={{ mb: 3 }}>
          <Field label={t('sessionDetail.id')} value={s.id || id} />
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
            <Typography color="text.secondary" sx={{ minWidth: 140 }}>
              {t('sessionDetail.status')}
            </Typography>
            <StatusChip status={s.status} />
          </Stack>
          <Field label={t('sessionDetail.project')} value={dash(s.projectRoot)} />
          <Field label={t('sessionDetail.model')} value={dash(s.modelFamily)} />
          <Field label={t('sessionDetail.endReason')} value={s.endedAt && s.status ? statusLabel(t, s.status) : '-'} />
        </Stack>
      )}
      {detail.data && detail.data.usages.length > 0 && (
        <Box sx={{ mb: 3 }}>
          <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
            {t('sessionDetail.usage')}
          </Typography>
          <Table size="small">
            <TableHead>
              <TableRow>
                <TableCell>{t('sessionDetail.round')}</TableCell>
                <TableCell>{t('sessionDetail.model')}</TableCell>
                <TableCell>{t('sessionDetail.promptTokens')}</TableCell>
                <TableCell>{t('sessionDetail.completionTokens')}</TableCell>
                <TableCell>{t('sessionDetail.credits')}</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {detail.data.usages.map((u, i) => (
                <TableRow key={i}>
                  <TableCell>{u.roundNo}</TableCell>
                  <TableCell>{u.model}</TableCell>
                  <TableCell>{u.promptTokens}</TableCell>
                  <TableCell>{u.completionTokens}</TableCell>
                  <TableCell>{u.credits}</TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </Box>
      )}
      {detail.data && (
        <Box>
          <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
            {t('sessionDetail.transcript')}
          </Typography>
          <Stack spacing={1} data-testid="transcript">
            {detail.data.messages.map((m, i) => (
              <Paper key={m.id || i} variant="outlined" sx={{ p: 1.5 }}>
                <Typography variant="body2" color="text.secondary">
                  {t(`roles.${m.role}`)}
                </Typography>
                <Typography sx={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>{messageText(m)}</Typography>
              </Paper>
            ))}
            {detail.data.messages.length === 0 && <Typography color="text.secondary">{t('sessionDetail.noMessages')}</Typography>}
          </Stack>
        </Box>
      )}
    </PageBody>
  );
}

function Field({ label, value }: { label: string; value: string }) {
  return (
    <Stack direction="row" spacing={1}>
      <Typography color="text.secondary" sx={{ minWidth: 140 }}>
        {label}
      </Typography>
      <Typography sx={{ overflowWrap: 'anywhere' }}>{value}</Typography>
    </Stack>
  );
}
