import { useState } from 'react';
import { Alert, Box, Button, Stack, Typography } from '@mui/material';
import type { BrowserLoginStart } from '../services/auth';
import { useAuth } from '../frame/auth';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { describeError } from '../errors/classify';
import { AppearanceSwitch } from './AppearanceSwitch';

export function SignInPanel({ blocking }: { blocking: boolean }) {
  const { t } = useI18n();
  const auth = useAuth();
  const { navigate } = useRouter();
  const [waiting, setWaiting] = useState(false);
  const [start, setStart] = useState<BrowserLoginStart | null>(null);
  const [error, setError] = useState('');

  const signIn = async () => {
    setWaiting(true);
    setError('');
    setStart(null);
    try {
      if (blocking) {
        await auth.signInBlocking();
      } else {
        setStart(await auth.beginBrowserSignIn());
        await auth.finishBrowserSignIn();
      }
      navigate('home');
    } catch (err) {
      setError(describeError(t, err).sentence);
    } finally {
      setWaiting(false);
    }
  };

  return (
    <Box data-testid="sign-in-gate" sx={{ height: '100%', display: 'grid', placeItems: 'center', p: 3 }}>
      <Stack spacing={2} sx={{ maxWidth: 460, width: '100%' }}>
        <Typography variant="h5" component="h1">{t('auth.requiredTitle')}</Typography>
        <Typography color="text.secondary">
          {auth.status === 'disconnected' ? t('auth.connectionLost') : t('auth.notSignedIn')}
        </Typography>
        {blocking && (
          <Typography variant="body2" color="text.secondary">
            {t('auth.loginHint')}
          </Typography>
        )}
        <Box>
          <Button variant="contained" disabled={waiting} onClick={() => void signIn()}>
            {waiting && !blocking ? t('auth.waiting') : t('auth.signIn')}
          </Button>
        </Box>
        {waiting && start && (
          <Stack spacing={1}>
            <Typography variant="body2">{start.browserOpened ? t('auth.browserOpened') : t('auth.browserNotOpened')}</Typography>
            <Box sx={{ display: 'flex', gap: 1, alignItems: 'center' }}>
              <Typography variant="body2" sx={{ flex: 1, overflowWrap: 'anywhere', fontFamily: 'monospace' }}>
                {start.loginUrl}
              </Typography>
              <Button size="small" onClick={() => void navigator.clipboard?.writeText(start.loginUrl).catch(() => {})}>
                {t('auth.copyLink')}
              </Button>
            </Box>
          </Stack>
        )}
        {error && <Alert severity="error">{error}</Alert>}
        <Box sx={{ pt: 2 }}>
          <AppearanceSwitch />
        </Box>
      </Stack>
    </Box>
  );
}
