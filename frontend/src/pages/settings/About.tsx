import { useEffect, useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Dialog,
  DialogActions,
  DialogContent,
  DialogContentText,
  DialogTitle,
  FormControlLabel,
  LinearProgress,
  Stack,
  Switch,
  Typography,
} from '@mui/material';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as updater from '../../services/updater';
import { eventRecord } from '../../services/events';
import { on } from '../../runtime';
import { useI18n } from '../../frame/appearance';
import { useErrorNotice, useNotices } from '../../frame/notices';
import { LoadFailure, dateTime } from '../common';
import { Markdown } from '../Markdown';
import { ContainmentLine } from './Containment';
import { appliesItself, errorKey, formatBytes, isDevelopmentBuild, offersUpdate, percentOf, reasonKey, refusalReason, stateKey } from './aboutModel';

const SETTINGS_KEY = ['updater', 'settings'] as const;

// The coordinator's status: read once, then replaced by every status event (an event that comes
// before the first answer is the newer one).
function useUpdateStatus(): [updater.UpdateStatus | null, (s: updater.UpdateStatus) => void, unknown] {
  const [status, setStatus] = useState<updater.UpdateStatus | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  useEffect(() => {
    let alive = true;
    let fresh = false;
    const off = on(updater.STATUS_EVENT, (data) => {
      fresh = true;
      setStatus(updater.toStatus(eventRecord(data)));
    });
    updater
      .getStatus()
      .then((s) => alive && !fresh && setStatus(s))
      .catch((err) => alive && setFailure(err));
    return () => {
      alive = false;
      off();
    };
  }, []);
  return [status, setStatus, failure];
}

export function AboutSection() {
  const { t, locale } = useI18n();
  const { notify } = useNotices();
  const generic = useErrorNotice();
  const queryClient = useQueryClient();
  const settings = useQuery({ queryKey: SETTINGS_KEY, queryFn: updater.getSettings });
  const [status, setStatus, failure] = useUpdateStatus();
  const [busy, setBusy] = useState<'' | 'check' | 'download' | 'restart' | 'settings'>('');
  const [offer, setOffer] = useState<updater.UpdateStatus | null>(null);

  const report = (action: string, err: unknown) => {
    const reason = refusalReason(err);
    if (reason) notify('error', t(`settings.about.failed.${action}`, { why: t(`settings.about.reasons.${reason}`) }));
    else generic(err);
  };

  const run = async (action: 'check' | 'download' | 'restart', fn: () => Promise<updater.UpdateStatus>) => {
    setBusy(action);
    try {
      const s = await fn();
      setStatus(s);
      if (action === 'check' && offersUpdate(s)) setOffer(s);
    } catch (err) {
      report(action, err);
      updater.getStatus().then(setStatus, () => undefined);
    } finally {
      setBusy('');
    }
  };

  const save = async (next: updater.UpdateSettings) => {
    setBusy('settings');
    try {
      queryClient.setQueryData(SETTINGS_KEY, await updater.setSettings(next));
      notify('success', t('common.saved'));
    } catch (err) {
      generic(err);
    } finally {
      setBusy('');
    }
  };

  if (failure) {
    return (
      <Alert severity="error" data-testid="about-failed">
        {t('settings.about.loadFailed')}
      </Alert>
    );
  }
  if (!status) return <LinearProgress aria-label={t('app.loading')} />;

  const dev = isDevelopmentBuild(status.currentVersion);
  const working = busy !== '' || ['checking', 'checking-directive', 'downloading', 'restarting'].includes(status.state);
  const reason = reasonKey(status.autoApplyBlockedReason);
  const error = errorKey(status.lastError);
  const percent = percentOf(status);
  const readyKey = appliesItself(status, settings.data) ? 'settings.about.readyAuto' : 'settings.about.readyManual';
  const checkedAt = status.lastCheckedAt ? Date.parse(status.lastCheckedAt) : 0;
  const systemManaged = status.autoApplyBlockedReason === 'installation_directory_not_writable';

  return (
    <Stack spacing={3} data-testid="about-section" sx={{ maxWidth: 720 }}>
      <Box>
        <Typography data-testid="about-version">
          {t('settings.about.version', { version: status.currentVersion || t('settings.about.unknownVersion') })}
        </Typography>
        <ContainmentLine />
        {dev && (
          <Alert severity="info" sx={{ mt: 1 }} data-testid="about-dev">
            {t('settings.about.development')}
          </Alert>
        )}
      </Box>

      <Box role="status" aria-live="polite" data-testid="about-state" data-state={status.state}>
        <Typography variant="h6" component="h2">
          {t('settings.about.stateTitle')}
        </Typography>
        <Typography>{t(stateKey(status), { version: status.targetVersion })}</Typography>
        {status.state === 'ready' && status.stagedVersion && (
          <Typography data-testid="about-ready">{t(readyKey, { version: status.stagedVersion })}</Typography>
        )}
        {reason && status.state !== 'disabled' && (
          <Typography color="text.secondary" data-testid="about-reason" data-reason={status.autoApplyBlockedReason}>
            {t(reason)}
          </Typography>
        )}
        {error && status.state === 'error' && (
          <Alert severity="error" sx={{ mt: 1 }} data-testid="about-error" data-code={status.lastError}>
            {t(error)}
          </Alert>
        )}
        {checkedAt > 0 && (
          <Typography variant="body2" color="text.secondary">
            {t('settings.about.lastChecked', { time: dateTime(checkedAt, locale) })}
          </Typography>
        )}
      </Box>

      {status.state === 'downloading' && (
        <Box data-testid="about-progress">
          <LinearProgress
            variant={percent === null ? 'indeterminate' : 'determinate'}
            value={percent ?? undefined}
            aria-label={t('settings.about.progressLabel')}
          />
          <Typography variant="body2" sx={{ mt: 1 }}>
            {percent !== null && `${Math.floor(percent)}% · `}
            {status.progressTotal > 0
              ? t('settings.about.bytes', { done: formatBytes(status.progressCurrent), total: formatBytes(status.progressTotal) })
              : formatBytes(status.progressCurrent)}
            {status.reusedBytes > 0 && ` · ${t('settings.about.reused', { bytes: formatBytes(status.reusedBytes) })}`}
          </Typography>
        </Box>
      )}

      {(status.policyMessage || status.releaseNotes) && (
        <Box data-testid="about-notes">
          <Typography variant="h6" component="h2">
            {t('settings.about.notesTitle')}
          </Typography>
          {status.policyMessage && <Typography sx={{ mb: 1 }}>{status.policyMessage}</Typography>}
          {status.releaseNotes && <Markdown text={status.releaseNotes} />}
        </Box>
      )}

      <Stack direction="row" spacing={1} flexWrap="wrap" useFlexGap>
        <Button variant="contained" disabled={dev || working} onClick={() => void run('check', updater.checkNow)} data-testid="about-check">
          {t('settings.about.check')}
        </Button>
        {(status.state === 'update-available' || status.state === 'manual-update-required') && (
          <Button variant="outlined" disabled={working || systemManaged} onClick={() => void run('download', updater.downloadNow)} data-testid="about-download">
            {t('settings.about.download', { version: status.targetVersion })}
          </Button>
        )}
        {status.ready && (
          <Button variant="outlined" disabled={working} onClick={() => void run('restart', updater.restartNow)} data-testid="about-restart">
            {t('settings.about.restart')}
          </Button>
        )}
      </Stack>

      <Box>
        <Typography variant="h6" component="h2">
          {t('settings.about.automaticTitle')}
        </Typography>
        <LoadFailure query={settings} />
        {settings.data && (
          <Stack>
            <FormControlLabel
              control={
                <Switch
                  checked={settings.data.autoDownload}
                  disabled={busy === 'settings'}
                  onChange={(e) => void save({ ...settings.data!, autoDownload: e.target.checked })}
                  data-testid="about-auto-download"
                />
              }
              label={t('settings.about.autoDownload')}
            />
            <FormControlLabel
              control={
                <Switch
                  checked={settings.data.autoRestartWhenIdle}
                  disabled={busy === 'settings'}
                  onChange={(e) => void save({ ...settings.data!, autoRestartWhenIdle: e.target.checked })}
                  data-testid="about-auto-restart"
                />
              }
              label={t('settings.about.autoRestart')}
            />
          </Stack>
        )}
      </Box>

      <Dialog open={offer !== null} onClose={() => setOffer(null)} aria-labelledby="about-offer-title">
        <DialogTitle id="about-offer-title">{t('settings.about.offerTitle', { version: offer?.targetVersion ?? '' })}</DialogTitle>
        <DialogContent>
          <DialogContentText>
            {offer?.ready ? t('settings.about.offerReady', { version: offer.targetVersion }) : t('settings.about.offerAvailable', { version: offer?.targetVersion ?? '' })}
          </DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setOffer(null)}>{t('settings.about.later')}</Button>
          {offer?.ready ? (
            <Button variant="contained" onClick={() => (setOffer(null), void run('restart', updater.restartNow))}>
              {t('settings.about.restart')}
            </Button>
          ) : (
            <Button variant="contained" disabled={systemManaged} onClick={() => (setOffer(null), void run('download', updater.downloadNow))}>
              {t('settings.about.download', { version: offer?.targetVersion ?? '' })}
            </Button>
          )}
        </DialogActions>
      </Dialog>
    </Stack>
  );
}
