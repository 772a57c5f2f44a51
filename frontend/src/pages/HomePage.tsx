import { useEffect } from 'react';
import { Box, Button, Card, CardActions, CardContent, List, ListItemButton, Stack, Typography } from '@mui/material';
import { useAuth } from '../frame/auth';
import { useLiveSessions } from '../frame/liveSessions';
import { liveAwareStatus } from '../frame/sidebarModel';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { preloadRoute } from '../frame/routes';
import { useProjects } from '../hooks/projects';
import { useHistoryPage, usePrefetchHistoryPage } from '../hooks/history';
import { AnnouncementBars } from './AnnouncementBars';
import { LoadFailure, StatusChip, sessionName } from './common';
import { HISTORY_PAGE_SIZE, RECENT_ON_HOME, prepareDateTime } from './pageModel';

export function welcomeName(email: string): string {
  const at = email.indexOf('@');
  return at < 0 ? email : email.slice(0, at);
}

export default function HomePage() {
  const { t, locale } = useI18n();
  const { identity } = useAuth();
  const { navigate } = useRouter();
  const projects = useProjects();
  const recent = useHistoryPage('', 1, 5, '');
  const prefetch = usePrefetchHistoryPage('', 1, HISTORY_PAGE_SIZE, '');
  const { sessions: live } = useLiveSessions();
  const name = identity ? welcomeName(identity.email) : '';
  const projectCount = projects.data?.length ?? 0;
  const sessions = (recent.data?.items ?? []).slice(0, RECENT_ON_HOME);
  // "View all" opens the history: its code, first page and date formatter are made ready once
  // Home is shown, so that the first visit does not wait for them.
  useEffect(() => {
    const id = setTimeout(() => {
      preloadRoute('sessions');
      prefetch();
      prepareDateTime(locale);
    }, 0);
    return () => clearTimeout(id);
  }, [prefetch, locale]);

  return (
    <Box sx={{ p: 4 }} data-testid="page-home">
      <Stack spacing={2}>
        <AnnouncementBars />
        <Typography variant="h5" component="h1" data-testid="welcome">
          {name ? `${t('home.welcome')} ${name}` : t('home.welcome')}
        </Typography>
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))' }}>
          <Card variant="outlined" data-testid="home-projects">
            <CardContent>
              <Typography variant="h6" component="h2">
                {t('home.projects')}
              </Typography>
              {projects.isError ? (
                <LoadFailure query={projects} />
              ) : (
                <Typography variant="h4" component="p">
                  {projects.isSuccess ? projectCount : '-'}
                </Typography>
              )}
            </CardContent>
            <CardActions>
              <Button onClick={() => navigate('workspaces')}>{t('home.manage')}</Button>
              <Button onClick={() => navigate('diagnosis')}>{t('home.newDiagnosis')}</Button>
            </CardActions>
          </Card>
          <Card variant="outlined" data-testid="home-recent">
            <CardContent>
              <Typography variant="h6" component="h2">
                {t('home.recentSessions')}
              </Typography>
              <LoadFailure query={recent} />
              {sessions.length === 0 ? (
                recent.isSuccess && <Typography color="text.secondary">{t('home.noSessions')}</Typography>
              ) : (
                <List component="div" dense disablePadding>
                  {sessions.map((s) => (
                    <ListItemButton
                      key={s.id}
                      onClick={() => navigate('diagnosis', { sessionId: s.id, sessionTitle: s.title })}
                      sx={{ gap: 1, px: 0.5 }}
                    >
                      <Typography noWrap sx={{ flex: 1 }}>
                        {sessionName(t, s.title)}
                      </Typography>
                      <StatusChip status={liveAwareStatus(s, live)} />
                    </ListItemButton>
                  ))}
                </List>
              )}
            </CardContent>
            <CardActions>
              <Button onClick={() => navigate('sessions')}>{t('home.viewAll')}</Button>
            </CardActions>
          </Card>
          <Card variant="outlined" data-testid="home-quick">
            <CardContent>
              <Typography variant="h6" component="h2">
                {t('home.quickDiagnosis')}
              </Typography>
              {projects.isSuccess && projectCount === 0 && <Typography color="text.secondary">{t('home.addProjectFirst')}</Typography>}
            </CardContent>
            <CardActions>
              <Button variant="contained" disabled={projectCount === 0} onClick={() => navigate('diagnosis')}>
                {t('home.startDiagnosis')}
              </Button>
            </CardActions>
          </Card>
        </Box>
      </Stack>
    </Box>
  );
}
