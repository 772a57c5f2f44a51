import { method } from './call';
import { asRecord, isEmptyResult, list, num, text, timeMs } from './normalize';

const call = method('historysvc', 'Service');

export interface HistorySession {
  id: string;
  serverSessionId: string;
  parentSessionId: string;
  projectId: string;
  projectRoot: string;
  title: string;
  status: string;
  modelFamily: string;
  createdAt: number;
  updatedAt: number;
  endedAt: number;
}

export interface HistoryPage {
  items: HistorySession[];
  page: number;
  pageSize: number;
  totalItems: number;
  totalPages: number;
}

export function toSession(v: unknown): HistorySession {
  const r = asRecord(v);
  return {
    id: text(r.id),
    serverSessionId: text(r.serverSessionId),
    parentSessionId: text(r.parentSessionId),
    projectId: text(r.projectId),
    projectRoot: text(r.projectRoot),
    title: text(r.title),
    status: text(r.status),
    modelFamily: text(r.modelFamily),
    createdAt: timeMs(r.createdAt),
    updatedAt: timeMs(r.updatedAt),
    endedAt: timeMs(r.endedAt),
  };
}

function toPage(v: unknown): HistoryPage {
  const r = asRecord(v);
  return {
    items: list(r.items, toSession),
    page: num(r.page),
    pageSize: num(r.pageSize),
    totalItems: num(r.totalItems),
    totalPages: num(r.totalPages),
  };
}

export const listSessions = async (page: number, size: number, projectRoot = '') =>
  toPage(await call('ListSessions', page, size, projectRoot));

export const searchSessions = async (query: string, page: number, size: number, projectRoot = '') =>
  toPage(await call('SearchSessions', query, page, size, projectRoot));

export async function getSessionDetail(id: string): Promise<{ session: HistorySession; messages: unknown[] }> {
  const v = await call('GetSessionDetail', id);
  if (isEmptyResult(v)) throw new Error('local session detail is empty');
  const r = asRecord(v);
  return { session: toSession(r.session), messages: Array.isArray(r.messages) ? r.messages : [] };
}

export async function updateSessionTitle(id: string, title: string): Promise<HistorySession> {
  const v = await call('UpdateSessionTitle', id, title);
  if (isEmptyResult(v)) throw new Error('local session update returned empty result');
  return toSession(v);
}

export async function deleteSession(id: string): Promise<void> {
  if ((await call('DeleteSession', id)) !== true) throw new Error('local session was not deleted');
}
