import { Suspense, useEffect, useState } from 'react';
import { Box, LinearProgress } from '@mui/material';
import { ROUTES, UNGATED, findRoute } from './routes';
import { useRouter } from './router';
import { useAuth } from './auth';
import { TitleBar } from './TitleBar';
import { Sidebar } from './Sidebar';

export function Shell() {
  const { routeId, params } = useRouter();
  const { identity } = useAuth();
  const [collapsed, setCollapsed] = useState(false);
  const [visited, setVisited] = useState<Set<string>>(() => new Set([routeId]));

  useEffect(() => {
    setVisited((v) => (v.has(routeId) ? v : new Set(v).add(routeId)));
  }, [routeId]);

  const active = findRoute(routeId)!;
  const showSidebar = identity !== null && !UNGATED.has(routeId);
  // Kept-alive routes stay mounted, hidden, after their first visit.
  const kept = ROUTES.filter((r) => r.keepAlive && visited.has(r.id) && r.id !== routeId);

  return (
    <Box sx={{ height: '100vh', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <TitleBar onToggleSidebar={() => setCollapsed((c) => !c)} />
      <Box sx={{ flex: 1, display: 'flex', minHeight: 0 }}>
        {showSidebar && <Sidebar collapsed={collapsed} />}
        <Box
          component="main"
          data-route={routeId}
          sx={{ flex: 1, minWidth: 0, overflow: 'auto', bgcolor: (th) => th.fenwyr.bg.content }}
        >
          <Suspense fallback={<LinearProgress />}>
            {kept.map((r) => (
              <Box key={r.id} hidden>
                <r.page params={{}} />
              </Box>
            ))}
            <Box key={active.keepAlive ? active.id : `${active.id}:${JSON.stringify(params)}`} sx={{ height: '100%' }}>
              <active.page params={params} />
            </Box>
          </Suspense>
        </Box>
      </Box>
    </Box>
  );
}
