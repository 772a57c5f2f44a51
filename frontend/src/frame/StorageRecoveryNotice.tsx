import { useEffect } from 'react';
import { on } from '../runtime';
import { eventRecord } from '../services/events';
import { text } from '../services/normalize';
import { useNotices } from './notices';

export function recoveryNoticeText(data: unknown): string {
  const r = eventRecord(data);
  const message = text(r.message);
  if (!message) return '';
  const backup = text(r.backup_path);
  return backup ? `${message}\n备份位置：${backup}` : message;
}

export function StorageRecoveryNotice() {
  const { notify } = useNotices();
  useEffect(
    () =>
      on('app:storage-recovered', (data) => {
        const t = recoveryNoticeText(data);
        if (t) notify('error', t);
      }),
    [notify],
  );
  return null;
}
