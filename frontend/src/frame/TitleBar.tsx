import { useRef, useState, type MouseEvent } from 'react';
import { Avatar, Box, Button, IconButton, Typography } from '@mui/material';
import MenuRounded from '@mui/icons-material/MenuRounded';
import SettingsRounded from '@mui/icons-material/SettingsRounded';
import RemoveRounded from '@mui/icons-material/RemoveRounded';
import CropSquareRounded from '@mui/icons-material/CropSquareRounded';
import CloseRounded from '@mui/icons-material/CloseRounded';
import CloudOffRounded from '@mui/icons-material/CloudOffRounded';
import { WindowClose, WindowMinimise, WindowStartDrag, WindowToggleMaximise, isBrowserMode } from '../runtime';
import { ROUTES, markedRoute } from './routes';
import { useRouter } from './router';
import { useAuth } from './auth';
import { useI18n } from './appearance';
import { usePreferences } from './preferences';
import { Tip } from './Tip';
import { BrandMark } from './BrandMark';
import { ConfirmDialog } from './ConfirmDialog';
import { useErrorNotice } from './notices';

export const TITLE_BAR_HEIGHT = 40;

// Controls inside the bar take their own clicks; the rest of it moves the frameless window.
function onControl(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest('button, a, input, [data-no-drag]');
}

export function TitleBar({ onToggleSidebar }: { onToggleSidebar(): void }) {
  const { routeId, navigate } = useRouter();
  const { identity, status, signOut } = useAuth();
  const reportError = useErrorNotice();
  const [confirmSignOut, setConfirmSignOut] = useState(false);
  const { t } = useI18n();
  const { prefs } = usePreferences();
  const dragArmed = useRef(false);
  const marked = markedRoute(routeId);
  const signedIn = identity !== null;

  // A browser tab has no window to move, resize or close: no window buttons, no dragging.
  const windowed = !isBrowserMode();
  const onMouseDown = (e: MouseEvent) => {
    dragArmed.current = windowed && e.button === 0 && !onControl(e.target);
  };
  const onMouseMove = (e: MouseEvent) => {
    if (dragArmed.current && (e.buttons & 1) === 1) {
      dragArmed.current = false;
      WindowStartDrag();
    }
  };
  const onDoubleClick = (e: MouseEvent) => {
    if (windowed && e.button === 0 && !onControl(e.target)) WindowToggleMaximise();
  };

  const email = identity?.email ?? '';
  // The button's name carries the letter it shows.
  const initial = (email.charAt(0) || '?').toUpperCase();
  // The dialog sits outside the bar: events inside it must not start a window drag.
  return (
    <>
      <Box
        component="header"
        data-testid="title-bar"
        onMouseDown={onMouseDown}
        onMouseMove={onMouseMove}
        onMouseUp={() => (dragArmed.current = false)}
        onDoubleClick={onDoubleClick}
        sx={{
          height: TITLE_BAR_HEIGHT,
          flex: `0 0 ${TITLE_BAR_HEIGHT}px`,
          display: 'flex',
          alignItems: 'center',
          gap: 0.5,
          px: 0.5,
          bgcolor: (th) => th.fenwyr.bg.sidebar,
          borderBottom: 1,
          borderColor: 'divider',
          userSelect: 'none',
        }}
      >
        <Tip title={t('titlebar.toggleSidebar')}>
          <IconButton size="small" onClick={onToggleSidebar} aria-label={t('titlebar.toggleSidebar')}>
            <MenuRounded fontSize="small" />
          </IconButton>
        </Tip>
        {prefs.showLogo && (
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.75, px: 0.5, color: 'primary.main' }}>
            <BrandMark />
            <Typography sx={{ fontWeight: 600, color: 'text.primary' }}>{t('app.title')}</Typography>
          </Box>
        )}
        {signedIn &&
          ROUTES.filter((r) => r.slot === 'primary').map((r) => (
            <Button
              key={r.id}
              size="small"
              onClick={() => navigate(r.id)}
              aria-current={marked === r.id ? 'page' : undefined}
              sx={{
                // The selected background is too close to the accent for coloured text.
                color: marked === r.id ? 'text.primary' : 'text.secondary',
                bgcolor: marked === r.id ? 'action.selected' : 'transparent',
                fontWeight: marked === r.id ? 600 : undefined,
                minWidth: 0,
                px: 1.25,
              }}
            >
              {t(r.labelKey)}
            </Button>
          ))}
        <Box sx={{ flex: 1, alignSelf: 'stretch' }} />
        {signedIn && status === 'disconnected' && routeId !== 'server-disconnected' && (
          <Button
            size="small"
            startIcon={<CloudOffRounded fontSize="small" />}
            onClick={() => navigate('server-disconnected')}
            sx={{ color: 'text.primary' }}
            data-testid="connection-lost"
          >
            {t('titlebar.disconnected')}
          </Button>
        )}
        {signedIn && (
          <Tip title={t('titlebar.settings')}>
            <IconButton
              size="small"
              onClick={() => navigate('settings')}
              aria-label={t('titlebar.settings')}
              color={routeId === 'settings' ? 'primary' : 'default'}
            >
              <SettingsRounded fontSize="small" />
            </IconButton>
          </Tip>
        )}
        {signedIn && (
          <Tip title={`${email} · ${t('titlebar.signOut')}`}>
            <IconButton size="small" onClick={() => setConfirmSignOut(true)} aria-label={`${initial} · ${t('titlebar.signOut')}`}>
              <Avatar sx={{ width: 24, height: 24, fontSize: 12, bgcolor: 'primary.main', color: 'primary.contrastText' }}>
                {initial}
              </Avatar>
            </IconButton>
          </Tip>
        )}
        {windowed && (
          <>
            <IconButton size="small" onClick={WindowMinimise} aria-label={t('titlebar.minimise')}>
              <RemoveRounded fontSize="small" />
            </IconButton>
            <IconButton size="small" onClick={WindowToggleMaximise} aria-label={t('titlebar.maximise')}>
              <CropSquareRounded fontSize="small" />
            </IconButton>
            <IconButton
              size="small"
              onClick={WindowClose}
              aria-label={t('titlebar.close')}
              sx={{ '&:hover': { bgcolor: 'error.main', color: '#fff' } }}
            >
              <CloseRounded fontSize="small" />
            </IconButton>
          </>
        )}
      </Box>
      <ConfirmDialog
        open={confirmSignOut}
        text={t('titlebar.signOutConfirm', { email })}
        confirmLabel={t('titlebar.signOut')}
        tone="plain"
        onConfirm={() => void signOut().catch(reportError)}
        onClose={() => setConfirmSignOut(false)}
      />
    </>
  );
}
