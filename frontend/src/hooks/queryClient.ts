import { QueryClient } from '@tanstack/react-query';

// Calls go to the local client, not a flaky network: a failure is shown at once rather than
// retried, and focusing the window does not reload what the pages show.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false },
      mutations: { retry: false },
    },
  });
}

// One key per kind of data, so a change in one place refreshes every page that shows it.
export const keys = {
  connection: ['connection'] as const,
  announcements: ['announcements'] as const,
  liveSessions: ['liveSessions'] as const,
  history: ['history'] as const,
  historyPages: (query: string, pageSize: number, projectRoot: string) =>
    ['history', 'pages', query, pageSize, projectRoot] as const,
  historyPage: (query: string, page: number, pageSize: number, projectRoot: string) =>
    ['history', 'page', query, page, pageSize, projectRoot] as const,
  sessionDetail: (id: string) => ['history', 'detail', id] as const,
  projectActivity: (root: string) => ['history', 'activity', root] as const,
  messageSearch: (input: object) => ['history', 'messages', input] as const,
  projects: ['projects'] as const,
  project: (id: string) => ['projects', 'one', id] as const,
  workspace: (id: string) => ['projects', 'workspace', id] as const,
  toolExecutions: (id: string, limit: number) => ['projects', 'executions', id, limit] as const,
  timeline: (id: string, limit: number) => ['projects', 'timeline', id, limit] as const,
  modelModes: ['modelModes'] as const,
  knowledge: ['knowledge'] as const,
  knowledgeCollections: ['knowledge', 'collections'] as const,
  knowledgeEntries: (query: string, collectionId: string, page: number) =>
    ['knowledge', 'entries', query, collectionId, page] as const,
  knowledgeCopies: ['knowledge', 'copies'] as const,
  templates: ['templates'] as const,
  storageStats: ['storage'] as const,
  clientRuntime: ['clientRuntime'] as const,
  sessionOverrides: ['sessionOverrides'] as const,
  routinesAll: ['routines'] as const,
  routines: (projectRoot: string) => ['routines', projectRoot] as const,
  skills: (projectRoot: string) => ['skills', projectRoot] as const,
  skillsAll: ['skills'] as const,
  userCommands: ['userCommands'] as const,
  snapshots: ['snapshots'] as const,
  authzPolicy: ['authzPolicy'] as const,
  permissionRules: ['permissionRules'] as const,
  directives: (projectRoot: string) => ['directives', projectRoot] as const,
  directivesAll: ['directives'] as const,
  mcpServers: ['mcpServers'] as const,
  scheduled: ['scheduled'] as const,
  scheduledTasks: ['scheduled', 'tasks'] as const,
  scheduledRuns: (taskId: string) => ['scheduled', 'runs', taskId] as const,
};
