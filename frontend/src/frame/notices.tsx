import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { Alert, Snackbar } from '@mui/material';
import { autoHideMs, enqueue, type Notice, type NoticeLevel } from './noticeQueue';
import { usePreferences } from './preferences';
import { useI18n } from './appearance';
import { noticeText, type NoticeOptions } from '../errors/classify';

interface NoticesValue {
  notify(level: NoticeLevel, text: string): void;
}

const NoticesContext = createContext<NoticesValue | null>(null);

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [queue, setQueue] = useState<Notice[]>([]);
  const nextId = useRef(1);
  const { prefs } = usePreferences();
  const { t } = useI18n();

  const notify = useCallback((level: NoticeLevel, text: string) => {
    if (!text) return;
    setQueue((q) => enqueue(q, { id: nextId.current++, level, text }));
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
        {current ? (
          <Alert
            severity={current.level}
            variant="filled"
            onClose={close}
            slotProps={{ closeButton: { title: t('notices.close') } }}
            sx={{ whiteSpace: 'pre-line', maxWidth: 560 }}
            data-testid="notice"
          >
            {current.text}
          </Alert>
        ) : undefined}
      </Snackbar>
    </NoticesContext.Provider>
  );
}

export function useNotices(): NoticesValue {
  const ctx = useContext(NoticesContext);
  if (!ctx) throw new Error('useNotices outside NoticeProvider');
  return ctx;
}

// Every page reports a failed call the same way: an error notice in the user's language.
export function useErrorNotice(): (err: unknown, options?: NoticeOptions) => void {
  const { notify } = useNotices();
  const { t } = useI18n();
  return useCallback((err, options) => notify('error', noticeText(t, err, options)), [notify, t]);
}
