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
  useTheme,
} from '@mui/material';
import * as storage from '../../services/storage';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { useEverythingChanged, useStorageStats } from '../../hooks/settings';
import { useAction } from '../../frame/action';
import { ConfirmDialog, LoadFailure } from '../common';
import { SaveFileDialog } from '../../runtime';
import { databaseFileName, formatBytes, parentFolder, storageShares } from '../settingsModel';

type Pending = { kind: 'reset' } | { kind: 'clear'; table: storage.TableInfo } | null;

export function StorageSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const everythingChanged = useEverythingChanged();
  const [pending, setPending] = useState<Pending>(null);
  const [busy, setBusy] = useState(false);
  const stats = useStorageStats();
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
    void everythingChanged();
  };

  // The shell's save dialog in a window, the page-drawn one in a browser tab; "" when cancelled.
  const changeLocation = async () => {
    if (!s) return;
    const target = await run(() =>
      SaveFileDialog({
        title: t('settings.storage.change'),
        defaultDirectory: parentFolder(s.path),
        defaultFilename: databaseFileName(s.path),
        filters: [{ displayName: t('settings.storage.dbFilter'), pattern: '*.db;*.sqlite' }],
        canCreateDirectories: true,
      }),
    );
    if (target) await act(() => storage.setCustomPath(target));
  };

  return (
    <Stack spacing={3}>
      <LoadFailure query={stats} />
      <Box>
        <Field name={t('settings.storage.current')} value={s?.path ?? ''} testId="storage-path" />
        <Field name={t('settings.storage.default')} value={s?.defaultPath ?? ''} />
        <Field name={t('settings.storage.size')} value={s ? formatBytes(s.sizeBytes) : ''} />
        <Stack direction="row" spacing={1} sx={{ mt: 2 }}>
          <Button variant="contained" disabled={!s || busy} onClick={() => void changeLocation()}>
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
          <SharesChart tables={tables.tables} label={label} />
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
                  <TableCell>
                    {formatBytes(tbl.sizeBytes)}
                    {tbl.estimated ? ` (${t('settings.storage.estimated')})` : ''}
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

// One bar split by the tables' shares of the space they take, with a legend in words (the figures
// are the chart's text for screen readers too).
function SharesChart(props: { tables: storage.TableInfo[]; label(tbl: storage.TableInfo): string }) {
  const { t } = useI18n();
  const theme = useTheme();
  const p = theme.fenwyr;
  const colours = [p.accent, p.status.success, p.status.warning, p.status.danger, p.text.secondary];
  const shares = storageShares(props.tables, colours.length);
  if (shares.length === 0) return null;
  const name = (n: string) => {
    const tbl = props.tables.find((x) => x.name === n);
    return tbl ? props.label(tbl) : t('settings.storage.otherTables');
  };
  const percent = (share: number) => `${(share * 100).toFixed(share < 0.1 ? 1 : 0)} %`;
  return (
    <Box sx={{ mb: 2 }} data-testid="storage-chart">
      <Box aria-hidden sx={{ display: 'flex', height: 12, borderRadius: 1, overflow: 'hidden', bgcolor: 'divider' }}>
        {shares.map((x, i) => (
          <Box key={x.name || '-'} sx={{ width: `${x.share * 100}%`, minWidth: 2, bgcolor: colours[i] }} />
        ))}
      </Box>
      <Box component="ul" sx={{ listStyle: 'none', p: 0, m: 0, mt: 1, display: 'flex', flexWrap: 'wrap', columnGap: 2 }}>
        {shares.map((x, i) => (
          <Box component="li" key={x.name || '-'} sx={{ display: 'flex', alignItems: 'center', gap: 0.75 }}>
            <Box aria-hidden sx={{ width: 10, height: 10, borderRadius: 0.5, bgcolor: colours[i] }} />
            <Typography variant="body2">
              {name(x.name)}: {formatBytes(x.bytes)} ({percent(x.share)})
            </Typography>
          </Box>
        ))}
      </Box>
    </Box>
  );
}

function Field({ name, value, testId }: { name: string; value: string; testId?: string }) {
  return (
    <Box sx={{ mb: 1 }}>
      <Typography variant="body2" color="text.secondary">
        {name}
      </Typography>
      <Typography sx={{ overflowWrap: 'anywhere' }} data-testid={testId}>
        {value || '-'}
      </Typography>
    </Box>
  );
}
