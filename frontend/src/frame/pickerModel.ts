import type { DialogKind, FileFilter } from '../runtime';
import type { DirEntry } from '../services/files';
import { classifyError } from '../errors/classify';
import { errorText } from '../errors/clean';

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

// A folder path as typed: blanks around it and trailing separators do not count.
export function typedFolder(text: string): string {
  let p = text.trim();
  while (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

export type FolderChoice =
  // The field names the folder that is listed: choosing takes it.
  | { action: 'take'; path: string }
  // The field names another path: it is chosen only once the client has listed it as a folder.
  | { action: 'check'; path: string }
  // Nothing can be chosen: the field is empty, or names what was just refused as a folder.
  | { action: 'none' };

// What "Select" does in the folder dialog: the folder chosen is always the path in the field,
// never the folder listed before the user typed.
export function folderChoice(field: string, listed: string | null, refused: string | null): FolderChoice {
  const path = typedFolder(field);
  if (path === '' || path === refused) return { action: 'none' };
  if (listed !== null && path === listed) return { action: 'take', path };
  return { action: 'check', path };
}

// Why a folder could not be listed, as a dictionary key (the client's words are English).
export function pickerErrorKey(err: unknown): string {
  const text = errorText(err);
  if (text.includes('not a folder')) return 'picker.errors.notFolder';
  if (text.includes('must be absolute')) return 'picker.errors.notAbsolute';
  const category = classifyError(err).category;
  if (category === 'not_found') return 'picker.errors.missing';
  if (category === 'permission_denied') return 'picker.errors.denied';
  return 'picker.errors.failed';
}
