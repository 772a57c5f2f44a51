import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Box, Button, IconButton, Typography } from '@mui/material';
import CloseRounded from '@mui/icons-material/CloseRounded';
import WarningAmberRounded from '@mui/icons-material/WarningAmberRounded';
import ErrorOutlineRounded from '@mui/icons-material/ErrorOutlineRounded';
import InfoOutlined from '@mui/icons-material/InfoOutlined';
import { WindowClose, WindowStartDrag } from '../runtime';
import { useI18n } from '../frame/appearance';
import { messageIcon, onChildMessages, readChildParams, sendResult } from './childwindow';

// Everything from the query is shown as plain text.
export function ChildPage() {
  const { t } = useI18n();
  const params = useRef(readChildParams(window.location.search)).current;
  const [, setReceived] = useState<unknown[]>([]);

  const defaultTitle =
    params.type === 'confirm' ? t('child.confirmTitle') : params.type === 'message' ? t('child.messageTitle') : t('child.windowTitle');
  const title = params.title || defaultTitle;

  useEffect(() => {
    document.title = title;
  }, [title]);

  useEffect(() => {
    if (params.type === 'confirm' || params.type === 'message') return;
    return onChildMessages(params.messagingId, (data) => setReceived((r) => [...r, data]));
  }, [params]);

  const finish = (action: string) => {
    sendResult(params.messagingId, action);
    WindowClose();
  };

  let body: ReactNode = null;
  let actions: ReactNode = null;
  if (params.type === 'confirm') {
    body = <Message icon={<WarningAmberRounded color="warning" />} text={params.message} />;
    actions = (
      <>
        <Button onClick={() => finish('cancel')}>{t('child.cancel')}</Button>
        <Button variant="contained" onClick={() => finish('confirm')}>
          {t('child.confirm')}
        </Button>
      </>
    );
  } else if (params.type === 'message') {
    const kind = messageIcon(title);
    const icon =
      kind === 'error' ? (
        <ErrorOutlineRounded color="error" />
      ) : kind === 'warning' ? (
        <WarningAmberRounded color="warning" />
      ) : (
        <InfoOutlined color="info" />
      );
    body = <Message icon={icon} text={params.message} />;
    actions = (
      <Button variant="contained" onClick={() => finish('ok')}>
        {t('child.ok')}
      </Button>
    );
  }

  return (
    <Box sx={{ height: '100vh', display: 'flex', flexDirection: 'column', bgcolor: 'background.default' }}>
      <Box
        onMouseDown={(e) => {
          if (e.button === 0 && !(e.target as Element).closest('button')) WindowStartDrag();
        }}
        sx={{ height: 36, display: 'flex', alignItems: 'center', pl: 1.5, pr: 0.5, borderBottom: 1, borderColor: 'divider' }}
      >
        <Typography data-testid="child-title" noWrap sx={{ flex: 1, fontWeight: 600 }}>
          {title}
        </Typography>
        <IconButton size="small" aria-label={t('child.close')} onClick={WindowClose}>
          <CloseRounded fontSize="small" />
        </IconButton>
      </Box>
      <Box sx={{ flex: 1, overflow: 'auto', p: 2 }}>{body}</Box>
      {actions && <Box sx={{ display: 'flex', justifyContent: 'flex-end', gap: 1, p: 1.5 }}>{actions}</Box>}
    </Box>
  );
}

function Message({ icon, text }: { icon: ReactNode; text: string }) {
  return (
    <Box sx={{ display: 'flex', gap: 1.5, alignItems: 'flex-start' }}>
      {icon}
      <Typography data-testid="child-message" sx={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>
        {text}
      </Typography>
    </Box>
  );
}
