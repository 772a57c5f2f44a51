import { useEffect } from 'react';
import { on, RECONNECTED_EVENT } from '../runtime';
import { getUpdateVersion } from '../services/updater';
import { useI18n } from './appearance';
import { useNotices } from './notices';

// The notice for a page that found the client again after it restarted: when it came back as
// another version, the page says so. Asking is also the page's first call to the new version.
export function ClientUpdatedNotice() {
  const { notify } = useNotices();
  const { t } = useI18n();
  useEffect(() => {
    let live = true;
    let known = '';
    getUpdateVersion()
      .then((v) => {
        known = known || v;
      })
      .catch(() => {});
    const off = on(RECONNECTED_EVENT, () => {
      getUpdateVersion()
        .then((v) => {
          if (live && known && v && v !== known) notify('success', t('notices.clientUpdated', { version: v }));
          if (v) known = v;
        })
        .catch(() => {});
    });
    return () => {
      live = false;
      off();
    };
  }, [notify, t]);
  return null;
}
