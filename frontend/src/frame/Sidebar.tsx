import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import { Box, Button, IconButton, InputAdornment, List, ListSubheader, TextField, Typography } from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import SearchRounded from '@mui/icons-material/SearchRounded';
import * as history from '../services/history';
import { cancelLiveSession } from '../services/agent';
import { useI18n } from './appearance';
import { useErrorNotice, useNotices } from './notices';
import { useRouter } from './router';
import { useLiveSessions } from './liveSessions';
import { useHistoryChanged, useHistoryFeed } from '../hooks/history';
import { useDebounced } from '../hooks/useDebounced';
import { useProjects } from '../hooks/projects';
import { Tip } from './Tip';
import { ConfirmDialog } from './ConfirmDialog';
import { NewSessionDialog } from './NewSessionDialog';
import { SidebarRow } from './SidebarRow';
import {
  HISTORY_PAGE_SIZE,
  SessionAliases,
  TEMPLATE_MIME,
  mergeRows,
  newToken,
  parseTemplateDrop,
  findProjectByPath,
  rowProjectRoot,
  type SidebarGroup,
  type SidebarRow as Row,
} from './sidebarModel';

export const SIDEBAR_WIDTH = 225;
export const SIDEBAR_COLLAPSED_WIDTH = 53;
const GROUPS: SidebarGroup[] = ['running', 'today', 'yesterday', 'earlier'];

export function Sidebar({ collapsed }: { collapsed: boolean }) {
  const { t } = useI18n();
  const { notify } = useNotices();
  const reportError = useErrorNotice();
  const { navigate, routeId, params } = useRouter();
  const { sessions: live, refresh: refreshLive, markEnded } = useLiveSessions();
  const [search, setSearch] = useState('');
  const query = useDebounced(search.trim());
  const feed = useHistoryFeed(query, HISTORY_PAGE_SIZE);
  const historyChanged = useHistoryChanged();
  const [confirmDelete, setConfirmDelete] = useState<Row | null>(null);
  const [newSessionOpen, setNewSessionOpen] = useState(false);
  const aliases = useRef(new SessionAliases());

  // A session that starts, ends or gets a title shows up in the saved history; the last one
  // leaving the live list counts too.
  const liveKey = live.map((l) => `${l.clientSessionId}:${l.status}:${l.title}`).join('|');
  const { reload } = feed;
  const lastLiveKey = useRef(liveKey);
  useEffect(() => {
    if (liveKey === lastLiveKey.current) return;
    lastLiveKey.current = liveKey;
    reload();
  }, [liveKey, reload]);

  // Rows are grouped by day, so a new day draws them again.
  const today = new Date().toDateString();
  const merged = useMemo(() => mergeRows(feed.rows, live, aliases.current, new Date(today)), [feed.rows, live, today]);
  const titleOf = (row: Row) => row.title || t('sidebar.untitled');
  // A registered project is named as the user named it; another only by its folder.
  const projects = useProjects().data;
  const projectName = (root: string) => (root && projects ? (findProjectByPath(projects, root)?.name ?? '') : '');

  // The rows' handlers stay the same from one drawing to the next, so that unchanged rows are kept.
  const open = useCallback(
    (row: Row, extra: Record<string, string> = {}) => {
      if (row.live && row.live.running) navigate('diagnosis', { liveSessionId: row.live.clientSessionId, ...extra });
      else if (row.history) navigate('diagnosis', { sessionId: row.history.id, sessionTitle: row.history.title, ...extra });
    },
    [navigate],
  );
  const openRow = useCallback((row: Row) => open(row), [open]);

  const act = useCallback(
    (row: Row) => {
      const stop = async (live: NonNullable<Row['live']>) => {
        try {
          await cancelLiveSession(live.clientSessionId, 'user_stopped');
          markEnded(live.clientSessionId, 'canceled');
        } catch (err) {
          reportError(err);
        }
        void refreshLive();
      };
      if (row.running && row.live) void stop(row.live);
      else if (row.running) notify('warning', t('sidebar.deleteRunning'));
      else setConfirmDelete(row);
    },
    [markEnded, notify, refreshLive, reportError, t],
  );

  const doDelete = async (row: Row) => {
    if (!row.history) return;
    try {
      await history.deleteSession(row.history.id);
      if (routeId === 'diagnosis' && params.sessionId === row.history.id) navigate('home');
      void historyChanged();
    } catch (err) {
      reportError(err);
    }
  };

  const onDrop = useCallback(
    (row: Row, e: DragEvent) => {
      const tpl = parseTemplateDrop(e.dataTransfer.getData(TEMPLATE_MIME));
      if (!tpl) return;
      e.preventDefault();
      open(row, { templateId: tpl.id, templateTitle: tpl.title, templatePrompt: tpl.prompt, templateToken: newToken() });
    },
    [open],
  );

  const isSelected = (row: Row) =>
    routeId === 'diagnosis' &&
    ((!!row.history && params.sessionId === row.history.id) || (!!row.live && params.liveSessionId === row.live.clientSessionId));

  const width = collapsed ? SIDEBAR_COLLAPSED_WIDTH : SIDEBAR_WIDTH;
  return (
    <Box
      component="nav"
      data-testid="history-sidebar"
      sx={{
        width,
        flex: `0 0 ${width}px`,
        display: 'flex',
        flexDirection: 'column',
        bgcolor: (th) => th.fenwyr.bg.sidebar,
        borderRight: 1,
        borderColor: 'divider',
        overflow: 'hidden',
      }}
    >
      <Box sx={{ p: 1, display: 'flex', flexDirection: 'column', gap: 1 }}>
        {collapsed ? (
          <Tip title={t('sidebar.newSession')}>
            <IconButton onClick={() => setNewSessionOpen(true)} aria-label={t('sidebar.newSession')}>
              <AddRounded />
            </IconButton>
          </Tip>
        ) : (
          <>
            <Button variant="contained" startIcon={<AddRounded />} onClick={() => setNewSessionOpen(true)}>
              {t('sidebar.newSession')}
            </Button>
            <TextField
              size="small"
              placeholder={t('sidebar.search')}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              slotProps={{
                htmlInput: { 'aria-label': t('sidebar.search') },
                input: {
                  startAdornment: (
                    <InputAdornment position="start">
                      <SearchRounded fontSize="small" />
                    </InputAdornment>
                  ),
                },
              }}
            />
          </>
        )}
      </Box>
      <Box sx={{ flex: 1, overflowY: 'auto' }}>
        {GROUPS.map((g) => {
          const inGroup = merged.filter((r) => r.group === g);
          if (inGroup.length === 0) return null;
          return (
            <List
              key={g}
              dense
              disablePadding
              aria-label={t(`sidebar.groups.${g}`)}
              subheader={
                collapsed ? undefined : (
                  <ListSubheader aria-hidden sx={{ bgcolor: 'transparent', lineHeight: '28px' }}>
                    {t(`sidebar.groups.${g}`)}
                  </ListSubheader>
                )
              }
            >
              {inGroup.map((row) => (
                <SidebarRow
                  key={row.key}
                  row={row}
                  title={titleOf(row)}
                  project={projectName(rowProjectRoot(row))}
                  selected={isSelected(row)}
                  collapsed={collapsed}
                  onOpen={openRow}
                  onAction={act}
                  onTemplateDrop={onDrop}
                />
              ))}
            </List>
          );
        })}
        {!collapsed && feed.failed && (
          <Box sx={{ p: 1.5 }}>
            <Typography variant="body2" color="error">
              {t('sidebar.loadFailed')}
            </Typography>
            <Button size="small" onClick={feed.reload}>
              {t('sidebar.retry')}
            </Button>
          </Box>
        )}
        {!collapsed && feed.more && (
          <Button fullWidth size="small" onClick={feed.loadEarlier}>
            {t('sidebar.loadEarlier')}
          </Button>
        )}
        {!collapsed && !feed.failed && merged.length === 0 && (
          <Typography variant="body2" color="text.secondary" sx={{ p: 1.5 }}>
            {t('sidebar.empty')}
          </Typography>
        )}
      </Box>
      <ConfirmDialog
        open={!!confirmDelete}
        text={t('sidebar.deleteConfirm', { title: confirmDelete ? titleOf(confirmDelete) : '' })}
        confirmLabel={t('sidebar.delete')}
        onConfirm={() => confirmDelete && void doDelete(confirmDelete)}
        onClose={() => setConfirmDelete(null)}
      />
      {newSessionOpen && <NewSessionDialog onClose={() => setNewSessionOpen(false)} />}
    </Box>
  );
}
