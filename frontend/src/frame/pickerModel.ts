import type { DialogKind, FileFilter } from '../runtime';
import type { DirEntry } from '../services/files';

// A child's path under a folder ("/" has no separator of its own to add).
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

// "*.db;*.sqlite" as a test of file names; "*" and "?" are the only wildcards, case is ignored.
export function filterTest(filter: FileFilter | undefined): (name: string) => boolean {
  if (!filter) return () => true;
  const patterns = filter.pattern
    .split(';')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (patterns.length === 0) return () => true;
  const res = patterns.map(
    (p) => new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$', 'i'),
  );
  return (name) => res.some((re) => re.test(name));
}

// Whether a row can be picked in this kind of dialog (folders are entered, never picked as rows).
export function pickable(kind: DialogKind, entry: DirEntry, matches: (name: string) => boolean): boolean {
  if (entry.kind !== 'file') return false;
  if (kind === 'openDirectory') return false;
  return matches(entry.name);
}

// A file name typed into the save dialog: one name, no folder part.
export function validFileName(name: string): boolean {
  const n = name.trim();
  return n !== '' && n !== '.' && n !== '..' && !n.includes('/') && !n.includes('\0');
}

// What a cancelled dialog answers.
export function cancelled(kind: DialogKind): string | string[] {
  return kind === 'openFiles' ? [] : '';
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}
