import { Box, Typography } from '@mui/material';
import { useI18n } from '../frame/appearance';
import { AppearanceSwitch } from './AppearanceSwitch';

export default function SettingsPage() {
  const { t } = useI18n();
  return (
    <Box sx={{ p: 4 }} data-testid="page-settings">
      <Typography variant="h5" component="h1" sx={{ mb: 3 }}>
        {t('routes.settings')}
      </Typography>
      <AppearanceSwitch />
    </Box>
  );
}
