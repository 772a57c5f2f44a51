import { Suspense, useEffect, useRef, useState } from 'react';
import { Box, LinearProgress } from '@mui/material';
import { UNGATED, mountedPages } from './routes';
import { useRouter } from './router';
import { useAuth } from './auth';
import { TitleBar } from './TitleBar';
import { Sidebar } from './Sidebar';
import { useFocusRescue } from './focusRescue';

export function Shell() {
  const { routeId, params } = useRouter();
  const { identity } = useAuth();
  const [collapsed, setCollapsed] = useState(false);
  const [visited, setVisited] = useState<Set<string>>(() => new Set([routeId]));

  useEffect(() => {
    setVisited((v) => (v.has(routeId) ? v : new Set(v).add(routeId)));
  }, [routeId]);

  // A page change that takes the focused control with it (signing in, signing out, a lost
  // connection) leaves the focus on the page's body: it goes to the new page's heading instead,
  // or to the main area while the page still loads.
  const mainRef = useRef<HTMLElement>(null);
  useEffect(() => {
    const main = mainRef.current;
    if (!main) return;
    const focusable = (el: HTMLElement) => {
      if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
      el.focus({ preventScroll: true });
    };
    const heading = () => main.querySelector<HTMLElement>(':scope > :not([hidden]) h1');
    let watcher: MutationObserver | null = null;
    let stop = 0;
    const frame = requestAnimationFrame(() => {
      if (document.activeElement && document.activeElement !== document.body) return;
      const h = heading();
      focusable(h ?? main);
      if (h) return;
      // The page's script is still loading: its heading takes the focus when it shows, unless
      // the user has moved it meanwhile.
      watcher = new MutationObserver(() => {
        const late = heading();
        if (!late) return;
        watcher?.disconnect();
        if (document.activeElement === main) focusable(late);
      });
      watcher.observe(main, { childList: true, subtree: true });
      stop = window.setTimeout(() => watcher?.disconnect(), 5000);
    });
    return () => {
      cancelAnimationFrame(frame);
      watcher?.disconnect();
      clearTimeout(stop);
    };
  }, [routeId]);

  const rootRef = useRef<HTMLDivElement>(null);
  useFocusRescue(rootRef);

  const showSidebar = identity !== null && !UNGATED.has(routeId);
  const pages = mountedPages(routeId, params, visited);

  return (
    <Box ref={rootRef} sx={{ height: '100vh', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <TitleBar onToggleSidebar={() => setCollapsed((c) => !c)} />
      <Box sx={{ flex: 1, display: 'flex', minHeight: 0 }}>
        {showSidebar && <Sidebar collapsed={collapsed} />}
        <Box
          component="main"
          ref={mainRef}
          data-route={routeId}
          // Positioned, so what a page places absolutely (a visually hidden label) stays inside
          // the area and its scrolling, rather than widening the whole document.
          sx={{ position: 'relative', flex: 1, minWidth: 0, overflow: 'auto', bgcolor: (th) => th.fenwyr.bg.content }}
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
