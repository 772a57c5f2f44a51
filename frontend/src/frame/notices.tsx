import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { Alert, Box, Button, IconButton, Snackbar, type AlertProps } from '@mui/material';
import CloseRounded from '@mui/icons-material/CloseRounded';
import { autoHideMs, enqueue, type Notice, type NoticeExtras, type NoticeLevel } from './noticeQueue';
import { usePreferences } from './preferences';
import { useI18n } from './appearance';
import { useAuth } from './auth';
import { describeError, suggestsConnectionLoss, type NoticeOptions } from '../errors/classify';

interface NoticesValue {
  notify(level: NoticeLevel, text: string, extras?: NoticeExtras): void;
}

const NoticesContext = createContext<NoticesValue | null>(null);

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [queue, setQueue] = useState<Notice[]>([]);
  const nextId = useRef(1);
  const { prefs } = usePreferences();

  const notify = useCallback((level: NoticeLevel, text: string, extras: NoticeExtras = {}) => {
    if (!text) return;
    setQueue((q) => enqueue(q, { id: nextId.current++, level, text, ...extras }));
  }, []);

  const current = queue[0];
  const close = useCallback(() => setQueue((q) => q.slice(1)), []);
  const value = useMemo(() => ({ notify }), [notify]);

  return (
    <NoticesContext.Provider value={value}>
      {children}
      <Snackbar
        key={current?.id}
        open={!!current}
        anchorOrigin={{ vertical: 'bottom', horizontal: 'center' }}
        autoHideDuration={current ? autoHideMs(current.level, prefs.notifyDuration) : null}
        onClose={(_e, reason) => reason !== 'clickaway' && close()}
      >
        {current ? <NoticeBar notice={current} onClose={close} /> : undefined}
      </Snackbar>
    </NoticesContext.Provider>
  );
}

// The snackbar's transition hands its ref and style to its child: they go to the alert.
function NoticeBar({ notice, onClose, ...transition }: { notice: Notice; onClose(): void } & AlertProps) {
  const { t } = useI18n();
  const [showDetails, setShowDetails] = useState(false);
  const { retry, details } = notice;
  return (
    <Alert
      {...transition}
      severity={notice.level}
      variant="filled"
      sx={{ whiteSpace: 'pre-line', maxWidth: 560, alignItems: 'flex-start' }}
      data-testid="notice"
      action={
        <>
          {retry && (
            <Button
              color="inherit"
              size="small"
              onClick={() => {
                onClose();
                retry();
              }}
            >
              {t('errors.retry')}
            </Button>
          )}
          {details && (
            <Button color="inherit" size="small" aria-expanded={showDetails} onClick={() => setShowDetails((v) => !v)}>
              {showDetails ? t('errors.hideDetails') : t('errors.details')}
            </Button>
          )}
          <IconButton color="inherit" size="small" aria-label={t('notices.close')} title={t('notices.close')} onClick={onClose}>
            <CloseRounded fontSize="small" />
          </IconButton>
        </>
      }
    >
      {notice.text}
      {showDetails && details && (
        <Box component="code" sx={{ display: 'block', mt: 1, fontSize: 12, wordBreak: 'break-word', opacity: 0.9 }}>
          {details}
        </Box>
      )}
    </Alert>
  );
}

export function useNotices(): NoticesValue {
  const ctx = useContext(NoticesContext);
  if (!ctx) throw new Error('useNotices outside NoticeProvider');
  return ctx;
}

const PROBE_GAP_MS = 5000;

// A failure that may mean the service is out of reach has the connection checked at once (at
// most every few seconds), so a lost connection shows without waiting for the periodic check.
export function useConnectionProbe(): (category: ReturnType<typeof describeError>['category']) => void {
  const { checkConnection } = useAuth();
  const last = useRef(0);
  return useCallback(
    (category) => {
      if (!suggestsConnectionLoss(category)) return;
      const now = Date.now();
      if (now - last.current < PROBE_GAP_MS) return;
      last.current = now;
      void checkConnection().catch(() => {});
    },
    [checkConnection],
  );
}

export interface ErrorNoticeOptions extends NoticeOptions {
  // How to try the failed step again; offered when the failure is one that a retry can mend.
  retry?: () => void;
}

// Every page reports a failed call the same way: an error notice in the user's language.
export function useErrorNotice(): (err: unknown, options?: ErrorNoticeOptions) => void {
  const { notify } = useNotices();
  const { t } = useI18n();
  const probe = useConnectionProbe();
  return useCallback(
    (err, options = {}) => {
      const d = describeError(t, err, options);
      probe(d.category);
      notify('error', d.sentence, { details: d.details, retry: d.retryable ? options.retry : undefined });
    },
    [notify, t, probe],
  );
}
