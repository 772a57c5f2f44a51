import { Box, Stack, Typography } from '@mui/material';
import { useAuth } from '../frame/auth';
import { useI18n } from '../frame/appearance';
import { AnnouncementBars } from './AnnouncementBars';

export function welcomeName(email: string): string {
  const at = email.indexOf('@');
  return at < 0 ? email : email.slice(0, at);
}

export default function HomePage() {
  const { t } = useI18n();
  const { identity } = useAuth();
  const name = identity ? welcomeName(identity.email) : '';
  return (
    <Box sx={{ p: 4 }} data-testid="page-home">
      <Stack spacing={2}>
        <AnnouncementBars />
        <Typography variant="h5" data-testid="welcome">
          {name ? `${t('home.welcome')} ${name}` : t('home.welcome')}
        </Typography>
      </Stack>
    </Box>
  );
}
