import { visuallyHidden } from '@mui/utils';
import { useState, type MouseEvent } from 'react';
import {
  Box,
  IconButton,
  InputAdornment,
  Menu,
  MenuItem,
  Pagination,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import MoreVertRounded from '@mui/icons-material/MoreVertRounded';
import SearchRounded from '@mui/icons-material/SearchRounded';
import * as history from '../services/history';
import { interruptSession } from '../services/auth';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { TITLE_MAX_CODE_POINTS, titleError } from '../frame/sidebarModel';
import { useHistoryChanged, useHistoryPage } from '../hooks/history';
import { useAction } from '../frame/action';
import { useDebounced } from '../hooks/useDebounced';
import { ConfirmDialog, StatusChip, TextDialog, dateTime, familyLabel, sessionName, LoadFailure } from './common';
import { HISTORY_PAGE_SIZE, forkTree, pageAfterDelete } from './pageModel';

type Pending = { kind: 'rename' | 'stop' | 'delete'; session: history.HistorySession } | null;

// Saved sessions, a page at a time, searchable, forks under their parent; the history page and
// a project's sessions tab (with its root) show the same table.
export function SessionTable({ projectRoot = '' }: { projectRoot?: string }) {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const run = useAction();
  const changed = useHistoryChanged();
  const [search, setSearch] = useState('');
  const query = useDebounced(search.trim());
  const [pageState, setPageState] = useState({ query, page: 1 });
  // A new search starts again at page 1.
  const page = pageState.query === query ? pageState.page : 1;
  const setPage = (p: number) => setPageState({ query, page: p });
  const list = useHistoryPage(query, page, HISTORY_PAGE_SIZE, projectRoot);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; session: history.HistorySession } | null>(null);
  const [pending, setPending] = useState<Pending>(null);

  const items = list.data?.items ?? [];
  const rows = forkTree(items);
  const totalPages = Math.max(1, list.data?.totalPages ?? 1);
  const titleOf = (s: history.HistorySession) => sessionName(t, s.title);

  const open = (s: history.HistorySession) => navigate('diagnosis', { sessionId: s.id, sessionTitle: s.title });
  const openMenu = (e: MouseEvent<HTMLElement>, s: history.HistorySession) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ anchor: e.currentTarget, session: s });
  };
  const choose = (kind: NonNullable<Pending>['kind']) => {
    if (menu) setPending({ kind, session: menu.session });
    setMenu(null);
  };

  const rename = async (s: history.HistorySession, title: string) => {
    if ((await run(() => history.updateSessionTitle(s.id, title.trim()))) !== undefined) void changed();
  };
  const stop = async (s: history.HistorySession) => {
    await run(() => interruptSession(s.serverSessionId || s.id));
    void changed();
  };
  const remove = async (s: history.HistorySession) => {
    const done = await run(async () => {
      await history.deleteSession(s.id);
      return true;
    });
    if (!done) return;
    setPage(pageAfterDelete(page, items.length));
    void changed();
  };

  return (
    <Box>
      <LoadFailure query={list} />
      <TextField
        size="small"
        placeholder={t('history.search')}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        sx={{ mb: 2, width: 320, maxWidth: '100%' }}
        slotProps={{
          htmlInput: { 'aria-label': t('history.search') },
          input: {
            startAdornment: (
              <InputAdornment position="start">
                <SearchRounded fontSize="small" />
              </InputAdornment>
            ),
          },
        }}
      />
      <Table size="small" data-testid="session-table">
        <TableHead>
          <TableRow>
            <TableCell>{t('history.columns.title')}</TableCell>
            <TableCell>{t('history.columns.project')}</TableCell>
            <TableCell>{t('history.columns.model')}</TableCell>
            <TableCell>{t('history.columns.status')}</TableCell>
            <TableCell>{t('history.columns.changed')}</TableCell>
            <TableCell padding="checkbox">
              <Box component="span" sx={visuallyHidden}>
                {t('history.columns.actions')}
              </Box>
            </TableCell>
          </TableRow>
        </TableHead>
        <TableBody>
          {rows.map(({ session: s, depth, parentTitle }) => (
            <TableRow
              key={s.id}
              hover
              sx={{ cursor: 'pointer' }}
              onClick={() => open(s)}
              onContextMenu={(e) => openMenu(e, s)}
              data-testid={`session-row-${s.id}`}
            >
              <TableCell sx={{ pl: 2 + depth * 3 }}>
                <Typography>{titleOf(s)}</Typography>
                {parentTitle !== null && (
                  <Typography variant="body2" color="text.secondary">
                    {t('history.forkedFrom', { title: sessionName(t, parentTitle) })}
                  </Typography>
                )}
              </TableCell>
              <TableCell sx={{ overflowWrap: 'anywhere' }}>{s.projectRoot || '-'}</TableCell>
              <TableCell>{s.modelFamily ? familyLabel(t, s.modelFamily) : '-'}</TableCell>
              <TableCell>
                <StatusChip status={s.status} />
              </TableCell>
              <TableCell>{dateTime(s.updatedAt || s.createdAt, locale)}</TableCell>
              <TableCell padding="checkbox">
                <IconButton size="small" aria-label={t('history.actions', { title: titleOf(s) })} onClick={(e) => openMenu(e, s)}>
                  <MoreVertRounded fontSize="small" />
                </IconButton>
              </TableCell>
            </TableRow>
          ))}
          {rows.length === 0 && list.isSuccess && (
            <TableRow>
              <TableCell colSpan={6}>
                <Typography color="text.secondary">{query ? t('history.noMatches') : t('history.empty')}</Typography>
              </TableCell>
            </TableRow>
          )}
        </TableBody>
      </Table>
      {totalPages > 1 && (
        <Stack sx={{ mt: 2, alignItems: 'center' }}>
          <Pagination count={totalPages} page={Math.min(page, totalPages)} onChange={(_e, p) => setPage(p)} />
        </Stack>
      )}
      <Menu open={!!menu} anchorEl={menu?.anchor} onClose={() => setMenu(null)}>
        <MenuItem onClick={() => menu && navigate('session-detail', { sessionId: menu.session.id })}>
          {t('history.details')}
        </MenuItem>
        <MenuItem onClick={() => choose('rename')}>{t('history.rename')}</MenuItem>
        {menu?.session.status === 'active' && <MenuItem onClick={() => choose('stop')}>{t('history.stop')}</MenuItem>}
        <MenuItem onClick={() => choose('delete')}>{t('history.delete')}</MenuItem>
      </Menu>
      {pending?.kind === 'rename' && (
        <TextDialog
          title={t('history.rename')}
          label={t('history.columns.title')}
          initial={pending.session.title}
          check={(v) => {
            const e = titleError(v);
            return e === 'tooLong' ? t('newSession.titleTooLong', { max: TITLE_MAX_CODE_POINTS }) : e ? t('newSession.titleRequired') : null;
          }}
          onSave={(v) => void rename(pending.session, v)}
          onClose={() => setPending(null)}
        />
      )}
      <ConfirmDialog
        open={pending?.kind === 'stop'}
        text={t('history.stopConfirm', { title: pending ? titleOf(pending.session) : '' })}
        confirmLabel={t('history.stop')}
        onConfirm={() => pending && void stop(pending.session)}
        onClose={() => setPending(null)}
      />
      <ConfirmDialog
        open={pending?.kind === 'delete'}
        text={t('sidebar.deleteConfirm', { title: pending ? titleOf(pending.session) : '' })}
        confirmLabel={t('history.delete')}
        onConfirm={() => pending && void remove(pending.session)}
        onClose={() => setPending(null)}
      />
    </Box>
  );
}

