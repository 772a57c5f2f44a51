import { useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import {
  Box,
  Button,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  IconButton,
  InputAdornment,
  List,
  ListItemButton,
  ListSubheader,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import SearchRounded from '@mui/icons-material/SearchRounded';
import StopRounded from '@mui/icons-material/StopRounded';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import * as history from '../services/history';
import { cancelLiveSession } from '../services/agent';
import { addProject, listProjects } from '../services/projects';
import { OpenDirectoryDialog } from '../runtime';
import { useI18n } from './appearance';
import { useErrorNotice, useNotices } from './notices';
import { useRouter } from './router';
import { useLiveSessions } from './liveSessions';
import { useHistoryChanged, useHistoryFeed } from '../hooks/history';
import { useDebounced } from '../hooks/useDebounced';
import { Tip } from './Tip';
import {
  HISTORY_PAGE_SIZE,
  SessionAliases,
  TEMPLATE_MIME,
  TITLE_MAX_CODE_POINTS,
  findProjectByPath,
  initials,
  mergeRows,
  newProjectName,
  newToken,
  normalizeProjectPath,
  parseTemplateDrop,
  rowSubtitle,
  titleError,
  titleLength,
  type SidebarGroup,
  type SidebarRow,
} from './sidebarModel';

export const SIDEBAR_WIDTH = 225;
export const SIDEBAR_COLLAPSED_WIDTH = 53;

export function Sidebar({ collapsed }: { collapsed: boolean }) {
  const { t } = useI18n();
  const { notify } = useNotices();
  const reportError = useErrorNotice();
  const { navigate, routeId, params } = useRouter();
  const { sessions: live, refresh: refreshLive } = useLiveSessions();
  const [search, setSearch] = useState('');
  const query = useDebounced(search.trim());
  const feed = useHistoryFeed(query, HISTORY_PAGE_SIZE);
  const historyChanged = useHistoryChanged();
  const [confirmDelete, setConfirmDelete] = useState<SidebarRow | null>(null);
  const [newSessionOpen, setNewSessionOpen] = useState(false);
  const aliases = useRef(new SessionAliases());
  const rows = feed.rows;

  // A session that ends or gets a title shows up in the saved history.
  const liveKey = live.map((l) => `${l.clientSessionId}:${l.status}:${l.title}`).join('|');
  const { reload } = feed;
  const lastLiveKey = useRef(liveKey);
  useEffect(() => {
    if (liveKey === lastLiveKey.current) return;
    lastLiveKey.current = liveKey;
    if (liveKey) reload();
  }, [liveKey, reload]);

  const merged = useMemo(() => mergeRows(rows, live, aliases.current, new Date()), [rows, live]);

  const open = (row: SidebarRow, extra: Record<string, string> = {}) => {
    if (row.live && row.live.running) navigate('diagnosis', { liveSessionId: row.live.clientSessionId, ...extra });
    else if (row.history) navigate('diagnosis', { sessionId: row.history.id, sessionTitle: row.history.title, ...extra });
  };

  const stop = async (row: SidebarRow) => {
    if (!row.live) return;
    try {
      await cancelLiveSession(row.live.clientSessionId, 'user_stopped');
    } catch (err) {
      reportError(err);
    }
    void refreshLive();
  };

  const askDelete = (row: SidebarRow) => {
    if (row.running) {
      notify('warning', t('sidebar.deleteRunning'));
      return;
    }
    setConfirmDelete(row);
  };

  const doDelete = async () => {
    const row = confirmDelete;
    setConfirmDelete(null);
    if (!row?.history) return;
    try {
      await history.deleteSession(row.history.id);
      if (routeId === 'diagnosis' && params.sessionId === row.history.id) navigate('home');
      void historyChanged();
    } catch (err) {
      reportError(err);
    }
  };

  const onDrop = (row: SidebarRow) => (e: DragEvent) => {
    const tpl = parseTemplateDrop(e.dataTransfer.getData(TEMPLATE_MIME));
    if (!tpl) return;
    e.preventDefault();
    open(row, { templateId: tpl.id, templateTitle: tpl.title, templatePrompt: tpl.prompt, templateToken: newToken() });
  };

  const groups: SidebarGroup[] = ['running', 'today', 'yesterday', 'earlier'];
  const width = collapsed ? 53 : SIDEBAR_WIDTH;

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
        {groups.map((g) => {
          const inGroup = merged.filter((r) => r.group === g);
          if (inGroup.length === 0) return null;
          return (
            // Rows are buttons, not list items: the group is a plain block with its heading.
            <List
              key={g}
              component="div"
              dense
              disablePadding
              subheader={
                collapsed ? undefined : (
                  <ListSubheader component="div" sx={{ bgcolor: 'transparent', lineHeight: '28px' }}>
                    {t(`sidebar.groups.${g}`)}
                  </ListSubheader>
                )
              }
            >
              {inGroup.map((row) => {
                const title = row.title || t('sidebar.untitled');
                const selected =
                  routeId === 'diagnosis' &&
                  ((!!row.history && params.sessionId === row.history.id) ||
                    (!!row.live && params.liveSessionId === row.live.clientSessionId));
                return collapsed ? (
                  <Tip key={row.key} title={title}>
                    <ListItemButton
                      selected={selected}
                      onClick={() => open(row)}
                      onDragOver={(e) => e.preventDefault()}
                      onDrop={onDrop(row)}
                      sx={{ justifyContent: 'center', px: 0.5 }}
                    >
                      <Box
                        sx={{
                          width: 34,
                          height: 34,
                          borderRadius: '50%',
                          display: 'grid',
                          placeItems: 'center',
                          fontSize: 11,
                          bgcolor: (th) => th.fenwyr.bg.elevated,
                        }}
                      >
                        {initials(title)}
                      </Box>
                    </ListItemButton>
                  </Tip>
                ) : (
                  <ListItemButton
                    key={row.key}
                    selected={selected}
                    onClick={() => open(row)}
                    onDragOver={(e) => e.preventDefault()}
                    onDrop={onDrop(row)}
                    sx={{ alignItems: 'flex-start', '&:hover .row-action': { visibility: 'visible' } }}
                  >
                    <Box sx={{ flex: 1, minWidth: 0 }}>
                      <Typography noWrap>{title}</Typography>
                      <Typography noWrap variant="body2" color="text.secondary">
                        {rowSubtitle(row, t('sidebar.running'))}
                      </Typography>
                    </Box>
                    <IconButton
                      className="row-action"
                      size="small"
                      sx={{ visibility: 'hidden' }}
                      aria-label={row.running ? t('sidebar.stop') : t('sidebar.delete')}
                      onClick={(e) => {
                        e.stopPropagation();
                        if (row.running && row.live) void stop(row);
                        else askDelete(row);
                      }}
                    >
                      {row.running ? <StopRounded fontSize="small" /> : <DeleteOutlineRounded fontSize="small" />}
                    </IconButton>
                  </ListItemButton>
                );
              })}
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
      <Dialog open={!!confirmDelete} onClose={() => setConfirmDelete(null)}>
        <DialogContent>
          <Typography>
            {t('sidebar.deleteConfirm', { title: confirmDelete?.title || t('sidebar.untitled') })}
          </Typography>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setConfirmDelete(null)}>{t('newSession.cancel')}</Button>
          <Button color="error" onClick={() => void doDelete()}>
            {t('sidebar.delete')}
          </Button>
        </DialogActions>
      </Dialog>
      {newSessionOpen && <NewSessionDialog onClose={() => setNewSessionOpen(false)} />}
    </Box>
  );
}

// Picks the project folder with the folder dialog first (a registered project of the same path is
// reused, else one is added), then asks for the title.
function NewSessionDialog({ onClose }: { onClose(): void }) {
  const { t } = useI18n();
  const reportError = useErrorNotice();
  const { navigate } = useRouter();
  const [projectId, setProjectId] = useState('');
  const [title, setTitle] = useState('');
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const folder = normalizeProjectPath(
          await OpenDirectoryDialog({ title: t('newSession.pickDirectory'), canCreateDirectories: true }),
        );
        if (!folder) return onClose();
        const projects = await listProjects();
        const found = findProjectByPath(projects, folder);
        const project = found ?? (await addProject(newProjectName(projects, folder), folder));
        setProjectId(project.id);
      } catch (err) {
        reportError(err, { project: true });
        onClose();
      }
    })();
    // Once per dialog: the folder is asked for when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const error = titleError(title);
  const confirm = () => {
    if (error) return;
    onClose();
    navigate('diagnosis', { projectId, newSessionToken: newToken(), sessionTitle: title.trim() });
  };

  if (!projectId) return null;
  return (
    <Dialog open onClose={onClose} fullWidth maxWidth="xs">
      <DialogTitle>{t('newSession.title')}</DialogTitle>
      <DialogContent>
        <TextField
          autoFocus
          fullWidth
          size="small"
          margin="dense"
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          error={error === 'tooLong'}
          helperText={
            error === 'tooLong'
              ? t('newSession.titleTooLong', { max: TITLE_MAX_CODE_POINTS })
              : t('newSession.counter', { count: titleLength(title), max: TITLE_MAX_CODE_POINTS })
          }
          onKeyDown={(e) => e.key === 'Enter' && confirm()}
        />
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose}>{t('newSession.cancel')}</Button>
        <Button variant="contained" disabled={!!error} onClick={confirm}>
          {t('newSession.confirm')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
