import { useState } from 'react';
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, List, ListItem, ListItemText, ListSubheader, Stack, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import { useErrorNotice, useNotices } from '../../frame/notices';
import { snapshotDay, useSessionActions, useSnapshots, type SessionTarget } from '../../hooks/diagnosis';
import type { SnapshotItem } from '../../services/agent';
import { ConfirmDialog, LoadFailure } from '../common';

const DAYS = ['today', 'yesterday', 'earlier'] as const;

// The checkpoints of the running session: restore one, roll back the latest, delete, and show a
// file's difference against the current contents.
export function SnapshotsDialog({ target, onClose }: { target: SessionTarget; onClose(): void }) {
  const { t, locale } = useI18n();
  const { notify } = useNotices();
  const reportError = useErrorNotice();
  const list = useSnapshots(target, true);
  const actions = useSessionActions(target);
  const [restoring, setRestoring] = useState<SnapshotItem | null>(null);
  const [removing, setRemoving] = useState<SnapshotItem | null>(null);
  const [rollingBack, setRollingBack] = useState(false);
  const [diff, setDiff] = useState<{ path: string; text: string } | null>(null);
  const now = new Date();

  const restored = (r: { value?: number; error?: unknown }) => {
    if (r.error) reportError(r.error);
    else notify('success', t('diagnosis.snapshots.restored', { count: r.value ?? 0 }));
  };
  const showDiff = async (s: SnapshotItem, path: string) => {
    const r = await actions.diff(s.id, path);
    if (r.error) reportError(r.error);
    else setDiff({ path, text: r.value || t('diagnosis.snapshots.noDiff') });
  };

  return (
    <Dialog open onClose={onClose} fullWidth maxWidth="md" aria-labelledby="snapshots-title">
      <DialogTitle id="snapshots-title">{t('diagnosis.snapshots.title')}</DialogTitle>
      <DialogContent>
        <LoadFailure query={list} />
        {list.data?.length === 0 && <Typography color="text.secondary">{t('diagnosis.snapshots.empty')}</Typography>}
        {DAYS.map((day) => {
          const items = (list.data ?? []).filter((s) => snapshotDay(s.createdAt, now) === day);
          if (items.length === 0) return null;
          return (
            <List key={day} dense subheader={<ListSubheader disableSticky>{t(`diagnosis.snapshots.${day}`)}</ListSubheader>}>
              {items.map((s) => (
                <ListItem key={s.id} disableGutters sx={{ display: 'block' }} data-testid="snapshot">
                  <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                    <ListItemText
                      primary={s.label}
                      secondary={
                        `${new Date(s.createdAt).toLocaleTimeString(locale)} · ${t('diagnosis.snapshots.files', { count: s.fileCount })}` +
                        (s.madeFor ? ` · ${t('diagnosis.snapshots.madeFor', { path: s.madeFor })}` : '')
                      }
                    />
                    <Button size="small" onClick={() => setRestoring(s)}>
                      {t('diagnosis.snapshots.restore')}
                    </Button>
                    <Button size="small" color="error" onClick={() => setRemoving(s)}>
                      {t('diagnosis.snapshots.delete')}
                    </Button>
                  </Stack>
                  <Stack direction="row" spacing={0.5} sx={{ flexWrap: 'wrap' }}>
                    {s.entries.map((e) => (
                      <Button key={e.path} size="small" variant="text" onClick={() => void showDiff(s, e.path)} aria-label={t('diagnosis.snapshots.diffOf', { path: e.path })}>
                        {e.path}
                      </Button>
                    ))}
                  </Stack>
                </ListItem>
              ))}
            </List>
          );
        })}
        {diff && (
          <Box>
            <Typography variant="subtitle2">{diff.path}</Typography>
            <Box component="pre" sx={{ fontSize: 12, maxHeight: 320, overflow: 'auto', bgcolor: 'action.hover', p: 1, whiteSpace: 'pre-wrap' }}>
              {diff.text}
            </Box>
          </Box>
        )}
      </DialogContent>
      <DialogActions>
        <Button color="error" onClick={() => setRollingBack(true)} disabled={!list.data?.length}>
          {t('diagnosis.snapshots.rollback')}
        </Button>
        <Button onClick={onClose}>{t('diagnosis.snapshots.close')}</Button>
      </DialogActions>
      <ConfirmDialog
        open={!!restoring}
        text={
          restoring?.madeFor
            ? t('diagnosis.snapshots.restoreMovedConfirm', { label: restoring.label, path: restoring.madeFor })
            : t('diagnosis.snapshots.restoreConfirm', { label: restoring?.label ?? '' })
        }
        confirmLabel={restoring?.madeFor ? t('diagnosis.snapshots.restoreMoved') : t('diagnosis.snapshots.restore')}
        tone="danger"
        onConfirm={() => restoring && void actions.restoreSnapshot(restoring.id, restoring.madeFor).then(restored)}
        onClose={() => setRestoring(null)}
      />
      <ConfirmDialog
        open={rollingBack}
        text={t('diagnosis.snapshots.rollbackConfirm')}
        confirmLabel={t('diagnosis.snapshots.rollback')}
        tone="danger"
        onConfirm={() => void actions.rollback().then(restored)}
        onClose={() => setRollingBack(false)}
      />
      <ConfirmDialog
        open={!!removing}
        text={t('diagnosis.snapshots.deleteConfirm', { label: removing?.label ?? '' })}
        confirmLabel={t('diagnosis.snapshots.delete')}
        tone="danger"
        onConfirm={() =>
          removing &&
          void actions.deleteSnapshot(removing.id).then((r) => {
            if (r.error) reportError(r.error);
          })
        }
        onClose={() => setRemoving(null)}
      />
    </Dialog>
  );
}
