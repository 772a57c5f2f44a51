import { Suspense, useEffect, useState } from 'react';
import { Box, LinearProgress } from '@mui/material';
import { UNGATED, mountedPages } from './routes';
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

  const showSidebar = identity !== null && !UNGATED.has(routeId);
  const pages = mountedPages(routeId, params, visited);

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
          {/* One loading boundary per page: a boundary shared by all of them would keep the page
              left during a load mounted and hidden, and show it again, old state and all, when
              the user comes back before the load ends. */}
          {pages.map(({ route, key, active }) => (
            <Box key={key} hidden={!active} sx={active ? { height: '100%' } : undefined}>
              <Suspense fallback={active ? <LinearProgress /> : null}>
                <route.page params={active ? params : {}} />
              </Suspense>
            </Box>
          ))}
        </Box>
      </Box>
    </Box>
  );
}
