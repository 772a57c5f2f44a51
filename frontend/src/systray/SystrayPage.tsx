import { useEffect, useState, type ReactNode } from 'react';
import { Box, Button, Divider, Typography } from '@mui/material';
import { Quit, emit } from '../runtime';
import { getUpdateVersion } from '../services/updater';
import { useI18n } from '../frame/appearance';
import type { TFunction } from '../i18n';

export const SYSTRAY_WINDOW_ID = 'systray';

interface TrayModule {
  order: number;
  key: string;
  render(t: TFunction): ReactNode;
}

function broadcast(type: string) {
  emit('child:broadcast', { from: SYSTRAY_WINDOW_ID, type });
}

function StatusModule({ t }: { t: TFunction }) {
  const [version, setVersion] = useState('dev');
  useEffect(() => {
    getUpdateVersion()
      .then((v) => setVersion(v || 'dev'))
      .catch(() => setVersion('dev'));
  }, []);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
      <Box sx={{ width: 8, height: 8, borderRadius: '50%', bgcolor: 'success.main' }} />
      <Typography sx={{ fontWeight: 600 }}>{t('systray.running')}</Typography>
      <Typography variant="body2" color="text.secondary">
        {t('systray.version', { version })}
      </Typography>
    </Box>
  );
}

const MODULES: TrayModule[] = [
  { order: 10, key: 'status', render: (t) => <StatusModule t={t} /> },
  {
    order: 20,
    key: 'actions',
    render: (t) => (
      <Box sx={{ display: 'flex', gap: 1 }}>
        <Button size="small" variant="outlined" onClick={() => broadcast('app:show-window')}>
          {t('systray.showWindow')}
        </Button>
        <Button size="small" variant="outlined" onClick={() => broadcast('app:open-settings')}>
          {t('systray.openSettings')}
        </Button>
      </Box>
    ),
  },
  {
    order: 30,
    key: 'activity',
    render: (t) => (
      <Box>
        <Typography variant="body2" sx={{ fontWeight: 600 }}>
          {t('systray.recentActivity')}
        </Typography>
        <Typography variant="body2" color="text.secondary">
          {t('systray.noActivity')}
        </Typography>
      </Box>
    ),
  },
  {
    order: 100,
    key: 'quit',
    render: (t) => (
      <Button fullWidth color="error" onClick={Quit}>
        {t('systray.quit')}
      </Button>
    ),
  },
];

export function SystrayPage() {
  const { t } = useI18n();
  const modules = [...MODULES].sort((a, b) => a.order - b.order);
  return (
    <Box sx={{ p: 1.5, display: 'flex', flexDirection: 'column', gap: 1.25, bgcolor: 'background.paper', minHeight: '100vh' }}>
      {modules.map((m, i) => (
        <Box key={m.key}>
          {i > 0 && <Divider sx={{ mb: 1.25 }} />}
          {m.render(t)}
        </Box>
      ))}
    </Box>
  );
}
