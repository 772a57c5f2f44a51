import { Box, Typography } from '@mui/material';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';

export default function PlaceholderPage() {
  const { t } = useI18n();
  const { routeId } = useRouter();
  return (
    <Box sx={{ p: 4 }} data-testid={`page-${routeId}`}>
      <Typography variant="h5" component="h1" sx={{ mb: 1 }}>
        {t(`routes.${routeId}`)}
      </Typography>
      <Typography color="text.secondary">{t('frame.pageComingSoon')}</Typography>
    </Box>
  );
}
