import { useEffect, useMemo, useState } from 'react';
import {
  Alert,
  Box,
  List,
  ListItemButton,
  ListItemText,
  MenuItem,
  Pagination,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import type { MessageHit } from '../services/history';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { useMessageSearch } from '../hooks/history';
import { useProjects } from '../hooks/projects';
import { useDebounced } from '../hooks/useDebounced';
import { PageBody, PageHeader, dateTime, sessionName, LoadFailure } from './common';
import {
  RECENT_EVENT,
  SEARCH_PAGE_SIZE,
  TIME_RANGES,
  highlightSegments,
  rangeStart,
  readRecent,
  recordRecent,
  type RecentItem,
  type TimeRange,
} from './pageModel';

function useRecent(): RecentItem[] {
  const [items, setItems] = useState(() => readRecent(window.localStorage));
  useEffect(() => {
    const update = () => setItems(readRecent(window.localStorage));
    window.addEventListener(RECENT_EVENT, update);
    return () => window.removeEventListener(RECENT_EVENT, update);
  }, []);
  return items;
}

export default function SearchPage() {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const projects = useProjects();
  const recent = useRecent();
  const [text, setText] = useState('');
  const [projectRoot, setProjectRoot] = useState('');
  const [range, setRange] = useState<TimeRange>('any');
  const [paging, setPaging] = useState({ key: '', page: 1 });
  const query = useDebounced(text.trim());
  const filterKey = JSON.stringify([query, projectRoot, range]);
  // Changing what is searched starts again at page 1.
  const page = paging.key === filterKey ? paging.page : 1;
  // The range is counted back from the moment the search was asked for.
  const now = useMemo(() => (filterKey ? Date.now() : 0), [filterKey]);

  const input = { query, projectRoot, startMs: rangeStart(range, now), endMs: 0, page, pageSize: SEARCH_PAGE_SIZE };
  const results = useMessageSearch(input);
  const data = query ? results.data : undefined;

  const open = (hit: MessageHit) => {
    recordRecent(window, { sessionId: hit.sessionId, title: hit.sessionTitle, seq: hit.seq, openedAt: Date.now() });
    navigate('diagnosis', { sessionId: hit.sessionId, sessionTitle: hit.sessionTitle, focusSeq: String(hit.seq) });
  };

  return (
    <PageBody testId="page-search">
      <PageHeader title={t('search.title')} />
      <LoadFailure query={results} />
      <Stack direction="row" spacing={1} sx={{ mb: 2, flexWrap: 'wrap', rowGap: 1 }}>
        <TextField
          size="small"
          autoFocus
          label={t('search.query')}
          value={text}
          onChange={(e) => setText(e.target.value)}
          sx={{ minWidth: 280, flex: 1 }}
        />
        <TextField select size="small" label={t('search.project')} value={projectRoot} onChange={(e) => setProjectRoot(e.target.value)} sx={{ minWidth: 180 }}>
          <MenuItem value="">{t('search.allProjects')}</MenuItem>
          {(projects.data ?? []).map((p) => (
            <MenuItem key={p.id} value={p.path}>
              {p.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField select size="small" label={t('search.range')} value={range} onChange={(e) => setRange(e.target.value as TimeRange)} sx={{ minWidth: 160 }}>
          {TIME_RANGES.map((r) => (
            <MenuItem key={r} value={r}>
              {t(`search.ranges.${r}`)}
            </MenuItem>
          ))}
        </TextField>
      </Stack>
      {data?.truncated && (
        <Alert severity="info" sx={{ mb: 2 }}>
          {t('search.truncated')}
        </Alert>
      )}
      {data && data.items.length === 0 && <Typography color="text.secondary">{t('search.noResults')}</Typography>}
      {data && data.items.length > 0 && (
        <List component="div" disablePadding data-testid="search-results">
          {data.items.map((hit) => (
            <ListItemButton key={`${hit.sessionId}:${hit.messageId}`} onClick={() => open(hit)} divider>
              <ListItemText
                primary={
                  <Stack direction="row" spacing={1}>
                    <Typography sx={{ fontWeight: 600, flex: 1 }} noWrap>
                      {sessionName(t, hit.sessionTitle)}
                    </Typography>
                    <Typography variant="body2" color="text.secondary">
                      {t(`roles.${hit.role}`)} · {dateTime(hit.createdAt, locale)}
                    </Typography>
                  </Stack>
                }
                secondary={
                  <Box component="span" sx={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word' }} data-testid="snippet">
                    {highlightSegments(hit.snippet, hit.highlights).map((s, i) =>
                      s.hit ? (
                        <Box component="mark" key={i} sx={{ bgcolor: 'warning.light', color: 'common.black', borderRadius: 0.5 }}>
                          {s.text}
                        </Box>
                      ) : (
                        <span key={i}>{s.text}</span>
                      ),
                    )}
                  </Box>
                }
                slotProps={{ secondary: { component: 'div', color: 'text.primary' } }}
              />
            </ListItemButton>
          ))}
        </List>
      )}
      {data && data.totalPages > 1 && (
        <Stack sx={{ mt: 2, alignItems: 'center' }}>
          <Pagination count={data.totalPages} page={page} onChange={(_e, p) => setPaging({ key: filterKey, page: p })} />
        </Stack>
      )}
      {!query && recent.length > 0 && (
        <Box>
          <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
            {t('search.recent')}
          </Typography>
          <List component="div" dense disablePadding data-testid="recent-opened">
            {recent.map((r) => (
              <ListItemButton
                key={`${r.sessionId}:${r.seq}`}
                onClick={() => navigate('diagnosis', { sessionId: r.sessionId, sessionTitle: r.title, focusSeq: String(r.seq) })}
              >
                <ListItemText primary={sessionName(t, r.title)} secondary={dateTime(r.openedAt, locale)} />
              </ListItemButton>
            ))}
          </List>
        </Box>
      )}
    </PageBody>
  );
}
