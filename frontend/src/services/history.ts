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

export interface TranscriptBlock {
  kind: string;
  text: string;
  blockId: string;
}

export interface HistoryMessage {
  id: string;
  role: string;
  content: string;
  contentBlocks: TranscriptBlock[];
  roundNo: number;
  seq: number;
  createdAt: number;
}

export interface UsageRecord {
  roundNo: number;
  model: string;
  promptTokens: number;
  completionTokens: number;
  credits: number;
}

export interface SessionDetail {
  session: HistorySession;
  messages: HistoryMessage[];
  usages: UsageRecord[];
}

export function toMessage(v: unknown): HistoryMessage {
  const r = asRecord(v);
  return {
    id: text(r.id),
    role: text(r.role),
    content: text(r.content),
    contentBlocks: list(r.contentBlocks, (b) => {
      const x = asRecord(b);
      return { kind: text(x.kind), text: text(x.text), blockId: text(x.blockId) };
    }),
    roundNo: num(r.roundNo),
    seq: num(r.seq),
    createdAt: timeMs(r.createdAt),
  };
}

function toUsage(v: unknown): UsageRecord {
  const r = asRecord(v);
  return {
    roundNo: num(r.roundNo ?? r.round_no),
    model: text(r.model),
    promptTokens: num(r.promptTokens ?? r.prompt_tokens),
    completionTokens: num(r.completionTokens ?? r.completion_tokens),
    credits: num(r.costCredit ?? r.cost_credit ?? r.credits),
  };
}

export async function getSessionDetail(id: string): Promise<SessionDetail> {
  const v = await call('GetSessionDetail', id);
  if (isEmptyResult(v)) throw new Error('local session detail is empty');
  const r = asRecord(v);
  return { session: toSession(r.session), messages: list(r.messages, toMessage), usages: list(r.usages, toUsage) };
}

export async function updateSessionTitle(id: string, title: string): Promise<HistorySession> {
  const v = await call('UpdateSessionTitle', id, title);
  if (isEmptyResult(v)) throw new Error('local session update returned empty result');
  return toSession(v);
}

export async function deleteSession(id: string): Promise<void> {
  if ((await call('DeleteSession', id)) !== true) throw new Error('local session was not deleted');
}

export interface MessageSearchInput {
  query: string;
  projectRoot: string;
  startMs: number;
  endMs: number;
  page: number;
  pageSize: number;
}

export interface MessageHit {
  sessionId: string;
  sessionTitle: string;
  projectRoot: string;
  messageId: string;
  role: string;
  seq: number;
  roundNo: number;
  snippet: string;
  // [start, length] in characters of the snippet.
  highlights: Array<[number, number]>;
  createdAt: number;
}

export interface MessageSearchResult {
  items: MessageHit[];
  page: number;
  pageSize: number;
  totalItems: number;
  totalPages: number;
  truncated: boolean;
}

function toHit(v: unknown): MessageHit {
  const r = asRecord(v);
  return {
    sessionId: text(r.sessionId),
    sessionTitle: text(r.sessionTitle),
    projectRoot: text(r.projectRoot),
    messageId: text(r.messageId),
    role: text(r.role),
    seq: num(r.seq),
    roundNo: num(r.roundNo),
    snippet: text(r.snippet),
    highlights: list(r.highlights, (h): [number, number] => (Array.isArray(h) ? [num(h[0]), num(h[1])] : [0, 0])).filter(
      ([, len]) => len > 0,
    ),
    createdAt: timeMs(r.createdAt),
  };
}

export async function searchMessages(input: MessageSearchInput): Promise<MessageSearchResult> {
  const r = asRecord(await call('SearchMessages', input));
  return {
    items: list(r.items, toHit),
    page: num(r.page),
    pageSize: num(r.pageSize),
    totalItems: num(r.totalItems),
    totalPages: num(r.totalPages),
    truncated: r.truncated === true,
  };
}

// The newest compaction summary of a saved session, or null.
export async function latestContextSummary(sessionId: string): Promise<Record<string, unknown> | null> {
  const v = await call('LatestContextSummary', sessionId);
  return isEmptyResult(v) ? null : asRecord(v);
}
