import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export type RouteSlot = 'primary' | 'footer' | 'hidden';
export type RouteParams = Record<string, string>;

export interface PageProps {
  params: RouteParams;
}

type PageModule = { default: ComponentType<PageProps> };

export interface PageCode {
  page: LazyExoticComponent<ComponentType<PageProps>>;
  // Fetches the page's code ahead of a visit.
  preload(): Promise<void>;
}

export interface RouteDef extends PageCode {
  id: string;
  labelKey: string;
  label: string;
  slot: RouteSlot;
  keepAlive: boolean;
}

// A page's code, fetched once (again after a failure). A page whose code is already here renders
// in the same pass as the click: a page that suspends shows the loading bar first, and React
// holds back what follows a loading bar for up to 300 ms.
export function pageCode(load: () => Promise<PageModule>): PageCode {
  let loaded: PageModule | null = null;
  let loading: Promise<PageModule> | null = null;
  const fetch = () =>
    (loading ??= load().then(
      (m) => (loaded = m),
      (e: unknown) => {
        loading = null;
        throw e;
      },
    ));
  // A thenable that answers at once lets React take the module without waiting a turn.
  const ready = (m: PageModule) => ({ then: (ok: (m: PageModule) => void) => ok(m) }) as unknown as Promise<PageModule>;
  return {
    page: lazy(() => (loaded ? ready(loaded) : fetch())),
    preload: () => fetch().then(() => undefined),
  };
}

const placeholder = pageCode(() => import('../pages/PlaceholderPage'));
const authRequired = pageCode(() => import('../pages/AuthRequiredPage'));
const login = pageCode(() => import('../pages/LoginPage'));
const disconnected = pageCode(() => import('../pages/ServerDisconnectedPage'));
const settings = pageCode(() => import('../pages/SettingsPage'));
const home = pageCode(() => import('../pages/HomePage'));
const workspaces = pageCode(() => import('../pages/WorkspacesPage'));
const workspaceDetail = pageCode(() => import('../pages/WorkspaceDetailPage'));
const sessions = pageCode(() => import('../pages/HistoryPage'));
const sessionDetail = pageCode(() => import('../pages/SessionDetailPage'));
const search = pageCode(() => import('../pages/SearchPage'));
const knowledge = pageCode(() => import('../pages/KnowledgePage'));
const templates = pageCode(() => import('../pages/TemplatesPage'));
const learn = pageCode(() => import('../pages/LearnPage'));
const diagnosis = pageCode(() => import('../pages/DiagnosisPage'));
const scheduledTasks = pageCode(() => import('../pages/ScheduledTasksPage'));

const route = (
  id: string,
  label: string,
  slot: RouteSlot,
  code: PageCode = placeholder,
  keepAlive = false,
): RouteDef => ({ id, labelKey: `routes.${id}`, label, slot, keepAlive, ...code });

export const ROUTES: RouteDef[] = [
  route('auth-required', 'Login Required', 'hidden', authRequired),
  route('login', 'Login', 'hidden', login),
  route('server-disconnected', 'Server Disconnected', 'hidden', disconnected),
  route('home', 'Home', 'primary', home, true),
  route('workspaces', 'Workspaces', 'primary', workspaces),
  route('workspace-detail', 'Workspace', 'hidden', workspaceDetail),
  route('diagnosis', 'Diagnosis', 'hidden', diagnosis),
  route('sessions', 'History', 'hidden', sessions),
  route('session-detail', 'Session Detail', 'hidden', sessionDetail),
  route('diagnosis-templates', 'Templates', 'primary', templates),
  route('learn', 'Learn', 'primary', learn),
  route('search', 'Search', 'primary', search),
  route('knowledge', 'Knowledge', 'primary', knowledge),
  route('scheduled-tasks', 'Scheduled Tasks', 'primary', scheduledTasks),
  route('projects', 'Workspaces', 'hidden', workspaces),
  route('settings', 'Settings', 'footer', settings),
];

export function findRoute(id: string): RouteDef | undefined {
  return ROUTES.find((r) => r.id === id);
}

// Fetches a route's code while the user is still on another page; a failure is left for the
// visit itself to show.
export function preloadRoute(id: string): void {
  findRoute(id)
    ?.preload()
    .catch(() => undefined);
}

export interface MountedPage {
  route: RouteDef;
  // The identity React keeps a page's state under: a kept-alive page keeps one for good, any
  // other page gets a new one on every visit.
  key: string;
  active: boolean;
}

// The pages the main area holds, in table order: the active one and the kept-alive pages
// visited before, which stay mounted, hidden, under the same key whether shown or not.
export function mountedPages(routeId: string, params: RouteParams, visited: ReadonlySet<string>): MountedPage[] {
  return ROUTES.filter((r) => r.id === routeId || (r.keepAlive && visited.has(r.id))).map((route) => {
    const active = route.id === routeId;
    const key = route.keepAlive ? route.id : `${route.id}:${JSON.stringify(params)}`;
    return { route, key, active };
  });
}

// Which primary button a route marks in the title bar: none in a session view, which no button
// of the bar opens.
export function markedRoute(id: string): string {
  if (id === 'diagnosis') return '';
  if (id === 'sessions' || id === 'session-detail') return 'home';
  if (id === 'workspace-detail' || id === 'projects') return 'workspaces';
  return id;
}

// Navigation replaces the route and its parameters; an id outside the table is refused.
export function navigationTarget(id: string, params: RouteParams = {}): { routeId: string; params: RouteParams } {
  if (!findRoute(id)) throw new Error(`unknown route: ${id}`);
  return { routeId: id, params: { ...params } };
}

export const UNGATED = new Set(['auth-required', 'login']);

// Where the gate sends the router, or null to stay. A connection that is lost while signed in
// shows the disconnected page once; the user may leave it for the pages that work without the
// service, and is not sent back there until the connection has come back and gone again.
export function gateTarget(current: string, signedIn: boolean, status: string, previousStatus = status): string | null {
  if ((!signedIn || status === 'not_logged_in') && !UNGATED.has(current)) return 'auth-required';
  if (status === 'connected' && current === 'server-disconnected') return 'home';
  const lost = status === 'disconnected' && previousStatus !== 'disconnected';
  if (lost && signedIn && !UNGATED.has(current) && current !== 'server-disconnected') return 'server-disconnected';
  return null;
}
