import { method } from './call';
import { asRecord, bool, list, num, text, texts, timeMs } from './normalize';

const call = method('knowledgesvc', 'Service');

export interface Collection {
  id: string;
  name: string;
  entryCount: number;
}

export interface Entry {
  id: string;
  collectionId: string;
  title: string;
  body: string;
  tags: string[];
  version: number;
  updatedAt: number;
}

export interface PersonalCopy {
  id: string;
  sourceEntryId: string;
  title: string;
  body: string;
  tags: string[];
  baseVersion: number;
  sourceVersion: number;
  stale: boolean;
  updatedAt: number;
}

export interface EntryPage {
  entries: Entry[];
  total: number;
}

const toCollection = (v: unknown): Collection => {
  const r = asRecord(v);
  return { id: text(r.id), name: text(r.name), entryCount: num(r.entry_count) };
};

export const toEntry = (v: unknown): Entry => {
  const r = asRecord(v);
  return {
    id: text(r.id),
    collectionId: text(r.collection_id),
    title: text(r.title),
    body: text(r.body),
    tags: texts(r.tags),
    version: num(r.version),
    updatedAt: timeMs(r.updated_at),
  };
};

export const toPersonalCopy = (v: unknown): PersonalCopy => {
  const r = asRecord(v);
  return {
    id: text(r.id),
    sourceEntryId: text(r.source_entry_id),
    title: text(r.title),
    body: text(r.body),
    tags: texts(r.tags),
    baseVersion: num(r.base_version),
    sourceVersion: num(r.source_version),
    stale: bool(r.stale),
    updatedAt: timeMs(r.updated_at),
  };
};

// A page comes back as [entries, total].
export function toEntryPage(v: unknown): EntryPage {
  const pair = Array.isArray(v) ? v : [];
  return { entries: list(pair[0], toEntry), total: num(pair[1]) };
}

// A copy is behind when the entry it came from has a newer version than the one it is based on.
export const isBehind = (c: PersonalCopy) => c.stale || c.sourceVersion > c.baseVersion;

// Tags are typed separated by commas (either width); blanks and repeats are dropped.
export function parseTags(input: string): string[] {
  return [...new Set(input.split(/[,，]/).map((t) => t.trim()).filter(Boolean))];
}

export const listCollections = async () => list(await call('ListCollections'), toCollection);
export const listEntries = async (collectionId: string, page: number, size: number) =>
  toEntryPage(await call('ListEntries', collectionId, '', page, size));
export const searchEntries = async (query: string, collectionId: string, page: number, size: number) =>
  toEntryPage(await call('SearchEntries', query, collectionId, '', page, size));
export const upsertEntry = async (id: string, collectionId: string, title: string, body: string, tags: string[]) =>
  toEntry(await call('UpsertEntry', id, collectionId, title, body, tags));
export const deleteEntry = async (id: string) => void (await call('DeleteEntry', id));
export const forkPersonalEntry = async (entryId: string) => toPersonalCopy(await call('ForkPersonalEntry', entryId));
export const listPersonalEntries = async () => list(await call('ListPersonalEntries'), toPersonalCopy);
export const rebasePersonalEntry = async (id: string, overwrite: boolean) =>
  toPersonalCopy(await call('RebasePersonalEntry', id, overwrite));
export const deletePersonalEntry = async (id: string) => void (await call('DeletePersonalEntry', id));
