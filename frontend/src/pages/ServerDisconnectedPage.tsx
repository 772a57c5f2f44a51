import { useState } from 'react';
import { Box, Button, Stack, Typography } from '@mui/material';
import { useAuth } from '../frame/auth';
import { useI18n } from '../frame/appearance';
import { unreachableReason } from '../hooks/connection';

export default function ServerDisconnectedPage() {
  const { t } = useI18n();
  const { checkConnection, unreachable } = useAuth();
  const [copied, setCopied] = useState(false);

  const copy = () => {
    const info = [
      'Fenwyr connection error',
      `Time: ${new Date().toISOString()}`,
      `URL: ${window.location.href.replace(/#.*$/, '')}`,
      `UserAgent: ${navigator.userAgent}`,
    ].join('\n');
    navigator.clipboard
      ?.writeText(info)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      })
      .catch(() => {});
  };

  return (
    <Box sx={{ height: '100%', display: 'grid', placeItems: 'center', p: 3 }}>
      <Stack spacing={2} sx={{ maxWidth: 460 }}>
        <Typography variant="h5" component="h1">{t('auth.disconnectedTitle')}</Typography>
        <Typography color="text.secondary">{t('auth.disconnectedText')}</Typography>
        {unreachable && (
          <Typography color="text.secondary" data-testid="disconnected-why">
            {t('auth.disconnectedWhy', { reason: t(unreachableReason(unreachable)) })}
          </Typography>
        )}
        <Stack direction="row" spacing={1}>
          <Button variant="contained" onClick={() => void checkConnection()}>
            {t('auth.checkAgain')}
          </Button>
          <Button onClick={copy}>{copied ? t('auth.copied') : t('auth.copyErrorInfo')}</Button>
        </Stack>
      </Stack>
    </Box>
  );
}
