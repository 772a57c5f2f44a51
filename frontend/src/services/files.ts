import { invoke } from './call';
import { asRecord, bool, list, num, text } from './normalize';

export interface DirEntry {
  name: string;
  kind: 'folder' | 'file' | 'other';
  size: number;
}

export interface DirListing {
  path: string;
  parent: string;
  entries: DirEntry[];
  truncated: boolean;
}

function toEntry(v: unknown): DirEntry {
  const r = asRecord(v);
  const kind = text(r.kind);
  return { name: text(r.name), kind: kind === 'folder' || kind === 'file' ? kind : 'other', size: num(r.size) };
}

// A folder's entries for the page-drawn picker; the home folder when `path` is empty.
export async function listDirectory(path: string, showHidden: boolean): Promise<DirListing> {
  const r = asRecord(await invoke('fenwyr/internal/platform/shell.Files.ListDirectory', path, showHidden));
  return { path: text(r.path), parent: text(r.parent), entries: list(r.entries, toEntry), truncated: bool(r.truncated) };
}
