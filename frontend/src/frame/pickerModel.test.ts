import { describe, expect, it } from 'vitest';
import { cancelled, filterTest, folderChoice, formatSize, joinPath, pickable, pickerErrorKey, validFileName } from './pickerModel';

describe('file picker model', () => {
  it('matches file names against a filter', () => {
    const cases: Array<[string | undefined, string, boolean]> = [
      [undefined, 'anything', true],
      ['*.db;*.sqlite', 'fenwyr.db', true],
      ['*.db;*.sqlite', 'FENWYR.DB', true],
      ['*.db;*.sqlite', 'x.sqlite', true],
      ['*.db;*.sqlite', 'x.db.bak', false],
      ['*.db', 'xdb', false],
      ['data?.json', 'data1.json', true],
      ['data?.json', 'data12.json', false],
      ['a+b(1).txt', 'a+b(1).txt', true],
      [' ; ', 'x', true],
    ];
    for (const [pattern, name, want] of cases) {
      const test = filterTest(pattern === undefined ? undefined : { displayName: '', pattern });
      expect(test(name), `${pattern} ${name}`).toBe(want);
    }
  });

  it('joins, validates and cancels', () => {
    expect(joinPath('/', 'etc')).toBe('/etc');
    expect(joinPath('/home/me', 'p')).toBe('/home/me/p');
    for (const bad of ['', ' ', '.', '..', 'a/b']) expect(validFileName(bad), bad).toBe(false);
    expect(validFileName('fenwyr.db')).toBe(true);
    expect(cancelled('openFiles')).toEqual([]);
    expect(cancelled('saveFile')).toBe('');
    expect(formatSize(512)).toBe('512 B');
    expect(formatSize(1536)).toBe('1.5 KB');
    expect(formatSize(50 * 1024 * 1024)).toBe('50 MB');
  });

  it('lets rows be picked only where the dialog picks files', () => {
    const db = { name: 'a.db', kind: 'file' as const, size: 1 };
    const dir = { name: 'd', kind: 'folder' as const, size: 0 };
    const dev = { name: 'null', kind: 'other' as const, size: 0 };
    const onlyDb = filterTest({ displayName: 'DB', pattern: '*.db' });
    expect(pickable('openFile', db, onlyDb)).toBe(true);
    expect(pickable('openFile', { ...db, name: 'a.txt' }, onlyDb)).toBe(false);
    expect(pickable('openDirectory', db, onlyDb)).toBe(false);
    expect(pickable('openFiles', dir, onlyDb)).toBe(false);
    expect(pickable('openFile', dev, () => true)).toBe(false);
  });

  // The folder dialog chooses the path in the field, never the folder listed before a typo.
  it.each([
    ['/home/me', '/home/me', null, { action: 'take', path: '/home/me' }],
    [' /home/me/ ', '/home/me', null, { action: 'take', path: '/home/me' }],
    ['/', '/', null, { action: 'take', path: '/' }],
    ['/home/me/projx', '/home/me', null, { action: 'check', path: '/home/me/projx' }],
    ['/home/me/projx', '/home/me', '/home/me/projx', { action: 'none' }],
    ['/home/me/projx/', '/home/me', '/home/me/projx', { action: 'none' }],
    ['/srv', null, null, { action: 'check', path: '/srv' }],
    ['   ', '/home/me', null, { action: 'none' }],
  ] as const)('field %j listing %j refused %j', (field, listed, refused, want) => {
    expect(folderChoice(field, listed, refused)).toEqual(want);
  });

  it.each([
    ['shell: list folder: not a folder: /home/me/notes.txt', 'picker.errors.notFolder'],
    ['shell: list folder: the path must be absolute: proj', 'picker.errors.notAbsolute'],
    ['shell: list folder /nope: No such file or directory', 'picker.errors.missing'],
    ['shell: list folder /root: Permission denied', 'picker.errors.denied'],
    ['bridge: call refused with HTTP 500', 'picker.errors.failed'],
  ])('%s -> %s', (text, key) => {
    expect(pickerErrorKey(new Error(text))).toBe(key);
  });
});
