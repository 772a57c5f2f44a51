import { useState } from 'react';
import {
  Box,
  Button,
  Chip,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Typography,
} from '@mui/material';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as storage from '../../services/storage';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { keys } from '../../hooks/queryClient';
import { useAction, useLoadNotice } from '../../hooks/action';
import { ConfirmDialog, TextDialog } from '../common';
import { formatBytes, moveTarget } from '../settingsModel';

type Pending = { kind: 'move' } | { kind: 'reset' } | { kind: 'clear'; table: storage.TableInfo } | null;

export function StorageSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const queryClient = useQueryClient();
  const [pending, setPending] = useState<Pending>(null);
  const [busy, setBusy] = useState(false);
  const stats = useQuery({
    queryKey: keys.storageStats,
    queryFn: async () => ({ stats: await storage.getStats(), tables: await storage.getTableStats() }),
  });
  useLoadNotice(stats);
  const s = stats.data?.stats;
  const tables = stats.data?.tables;
  const label = (tbl: storage.TableInfo) => {
    const key = `settings.storage.tables.${tbl.labelKey}`;
    const text = t(key);
    return text === key ? tbl.name : text;
  };

  // A move or a clear touches every page's data: everything reads again afterwards.
  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    const ok = await run(async () => (await fn(), true));
    setBusy(false);
    if (ok) notify('success', t('common.saved'));
    void queryClient.invalidateQueries();
  };

  const largest = Math.max(1, ...(tables?.tables ?? []).map((x) => x.sizeBytes));

  return (
    <Stack spacing={3}>
      <Box>
        <Field name={t('settings.storage.current')} value={s?.path ?? ''} testId="storage-path" />
        <Field name={t('settings.storage.default')} value={s?.defaultPath ?? ''} />
        <Field name={t('settings.storage.size')} value={s ? formatBytes(s.sizeBytes) : ''} />
        <Stack direction="row" spacing={1} sx={{ mt: 2 }}>
          <Button variant="contained" disabled={!s || busy} onClick={() => setPending({ kind: 'move' })}>
            {t('settings.storage.change')}
          </Button>
          {s?.isCustom && (
            <Button variant="outlined" disabled={busy} onClick={() => setPending({ kind: 'reset' })}>
              {t('settings.storage.reset')}
            </Button>
          )}
        </Stack>
      </Box>
      {tables && (
        <Box>
          <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
            {t('settings.storage.tablesTitle', { total: formatBytes(tables.totalBytes) })}
          </Typography>
          <Table size="small">
            <TableHead>
              <TableRow>
                <TableCell>{t('settings.storage.table')}</TableCell>
                <TableCell align="right">{t('settings.storage.rows')}</TableCell>
                <TableCell>{t('settings.storage.tableSize')}</TableCell>
                <TableCell>{t('settings.storage.actions')}</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {tables.tables.map((tbl) => (
                <TableRow key={tbl.name} data-testid={`table-${tbl.name}`}>
                  <TableCell>{label(tbl)}</TableCell>
                  <TableCell align="right">{tbl.rowCount}</TableCell>
                  <TableCell sx={{ minWidth: 200 }}>
                    <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                      {/* The bar is the chart: each table's share of the largest one. */}
                      <Box
                        aria-hidden
                        sx={{ height: 8, borderRadius: 1, bgcolor: 'primary.main', width: `${Math.max(2, (tbl.sizeBytes / largest) * 120)}px` }}
                      />
                      <Typography variant="body2">
                        {formatBytes(tbl.sizeBytes)}
                        {tbl.estimated ? ` (${t('settings.storage.estimated')})` : ''}
                      </Typography>
                    </Stack>
                  </TableCell>
                  <TableCell>
                    {tbl.clearable ? (
                      <Button size="small" color="error" disabled={busy || tbl.rowCount === 0} onClick={() => setPending({ kind: 'clear', table: tbl })}>
                        {t('settings.storage.clear')}
                      </Button>
                    ) : (
                      <Chip size="small" variant="outlined" label={t('settings.storage.protected')} />
                    )}
                  </TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </Box>
      )}
      {pending?.kind === 'move' && s && (
        <TextDialog
          title={t('settings.storage.change')}
          label={t('settings.storage.target')}
          initial=""
          check={(v) => (moveTarget(v, s.path) === '' || !moveTarget(v, s.path).startsWith('/') ? t('settings.storage.targetRequired') : null)}
          helper={(v) => (moveTarget(v, s.path) ? t('settings.storage.targetFile', { path: moveTarget(v, s.path) }) : t('settings.storage.targetHint'))}
          onSave={(v) => void act(() => storage.setCustomPath(moveTarget(v, s.path)))}
          onClose={() => setPending(null)}
        />
      )}
      <ConfirmDialog
        open={pending?.kind === 'reset'}
        text={t('settings.storage.resetConfirm')}
        confirmLabel={t('settings.storage.reset')}
        onConfirm={() => void act(storage.resetPath)}
        onClose={() => setPending(null)}
      />
      <ConfirmDialog
        open={pending?.kind === 'clear'}
        text={pending?.kind === 'clear' ? t('settings.storage.clearConfirm', { rows: pending.table.rowCount, label: label(pending.table) }) : ''}
        confirmLabel={t('settings.storage.clear')}
        onConfirm={() => pending?.kind === 'clear' && void act(() => storage.clearTable(pending.table.name))}
        onClose={() => setPending(null)}
      />
    </Stack>
  );
}

function Field({ name, value, testId }: { name: string; value: string; testId?: string }) {
  return (
    <Box sx={{ mb: 1 }}>
      <Typography variant="body2" color="text.secondary">
        {name}
      </Typography>
      <Typography sx={{ wordBreak: 'break-all' }} data-testid={testId}>
        {value || '-'}
      </Typography>
    </Box>
  );
}
