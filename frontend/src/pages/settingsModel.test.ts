import { describe, expect, it } from 'vitest';
import {
  CLIENT_RUNTIME_FIELDS,
  SESSION_OVERRIDE_FIELDS,
  clampRuntime,
  clampRuntimeValue,
  directiveOverLimit,
  formatBytes,
  parentFolder,
  storageShares,
  databaseFileName,
  noticeMs,
  noticeSeconds,
  utf8Bytes,
} from './settingsModel';
import { ARTICLES, filterArticles } from './learnArticles';
import { paletteFields, setPaletteField } from './settings/paletteFields';
import { presetByName } from '../theme/palettes';
import { parseTemplateDrop, templateTransfer, TEMPLATE_MIME } from '../frame/sidebarModel';
import { isBehind, parseTags, toEntryPage, toPersonalCopy } from '../services/knowledge';
import { routineToWire, toRoutine } from '../services/routines';

const field = (key: string) => [...CLIENT_RUNTIME_FIELDS, ...SESSION_OVERRIDE_FIELDS].find((f) => f.key === key)!;

describe('runtime clamps', () => {
  it.each([
    ['authzTimeoutSec', '0', 0],
    ['authzTimeoutSec', '-4', 0],
    ['askTimeoutSec', '12.6', 13],
    ['handshakeTimeoutSec', '1', 3],
    ['firstFrameTimeoutSec', '4.4', 5],
    ['heartbeatIntervalSec', '0', 5],
    ['reconnectMaxRetries', '51', 50],
    ['reconnectMaxRetries', '-1', 0],
    ['maxTurns', '1001', 1000],
    ['toolTimeoutMs', '250000', 250000],
    ['toolTimeoutMs', '2147483648', 2147483647],
    ['firstTokenTimeoutMs', '9e12', 2147483647],
    ['firstTokenTimeoutMs', '-1', 0],
    ['maxTurns', '0.4', 0],
    ['contextPrunePct', '99.5', 100],
    ['contextWarningPct', '101', 100],
    ['contextCompactPct', '-3', 0],
    ['handshakeTimeoutSec', '', 15],
    ['heartbeatIntervalSec', 'abc', 30],
    ['authzTimeoutSec', 'Infinity', 120],
  ])('%s %j -> %d', (key, raw, want) => {
    expect(clampRuntimeValue(field(key), raw)).toBe(want);
  });

  it('clamps a whole record and fills what is missing with defaults', () => {
    expect(clampRuntime(CLIENT_RUNTIME_FIELDS, { handshakeTimeoutSec: '2', reconnectMaxRetries: 99 })).toEqual({
      authzTimeoutSec: 120,
      askTimeoutSec: 60,
      handshakeTimeoutSec: 3,
      firstFrameTimeoutSec: 30,
      heartbeatIntervalSec: 30,
      reconnectMaxRetries: 50,
    });
  });

  it('has twelve fields, six a side', () => {
    expect(CLIENT_RUNTIME_FIELDS).toHaveLength(6);
    expect(SESSION_OVERRIDE_FIELDS).toHaveLength(6);
  });
});

describe('directive byte counts', () => {
  it.each([
    ['', 0, false],
    ['a'.repeat(8000), 8000, false],
    ['a'.repeat(8001), 8001, true],
    ['中'.repeat(2667), 8001, true],
    ['中'.repeat(2666) + 'ab', 8000, false],
    ['😀', 4, false],
  ])('%#: %d bytes', (text, bytes, over) => {
    expect(utf8Bytes(text)).toBe(bytes);
    expect(directiveOverLimit(text)).toBe(over);
  });
});

describe('settings conversions', () => {
  it.each([
    [3000, 3],
    [0, 1],
    [1499, 1],
    [60000, 10],
    [NaN, 3],
  ])('notice duration %d ms shows %d s', (ms, s) => {
    expect(noticeSeconds(ms)).toBe(s);
  });

  it('stores the notice duration in milliseconds within 1 to 10 s', () => {
    expect([noticeMs(0), noticeMs(4), noticeMs(11)]).toEqual([1000, 4000, 10000]);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [10 * 1024, '10 KiB'],
    [5.25 * 1024 ** 3, '5.3 GiB'],
    [3 * 1024 ** 5, '3072 TiB'],
  ])('%d bytes read %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it.each([
    ['/home/u/.local/share/fenwyr/fenwyr.db', '/home/u/.local/share/fenwyr', 'fenwyr.db'],
    ['/x.sqlite', '/', 'x.sqlite'],
    ['', '', 'fenwyr.db'],
  ])('the save dialog for %j opens in %j on %j', (path, folder, name) => {
    expect(parentFolder(path)).toBe(folder);
    expect(databaseFileName(path)).toBe(name);
  });

  it('slices the largest tables and groups the rest', () => {
    const t = (name: string, sizeBytes: number) => ({ name, sizeBytes });
    const view = (tables: { name: string; sizeBytes: number }[], slices?: number) =>
      storageShares(tables, slices).map((x) => `${x.name || 'rest'}:${x.bytes}:${x.share}`);
    expect(view([])).toEqual([]);
    expect(view([t('a', 0)])).toEqual([]);
    expect(view([t('a', 1), t('b', 3), t('z', 0)])).toEqual(['b:3:0.75', 'a:1:0.25']);
    expect(view([t('a', 4), t('b', 2), t('c', 1), t('d', 1)], 3)).toEqual(['a:4:0.5', 'b:2:0.25', 'rest:2:0.25']);
    expect(view([t('a', 2), t('b', 1), t('c', 1)], 3)).toEqual(['a:2:0.5', 'b:1:0.25', 'c:1:0.25']);
  });

  it('edits one palette colour and keeps the preset untouched', () => {
    const light = presetByName('fenwyr-light')!.palette;
    const fields = paletteFields(light);
    expect(fields).toHaveLength(16);
    const edited = setPaletteField(light, 'status.danger', '#000000');
    expect(paletteFields(edited).find(([p]) => p === 'status.danger')?.[1]).toBe('#000000');
    expect(light.status.danger).not.toBe('#000000');
  });
});

describe('knowledge records', () => {
  it('reads a page as entries and total, tags null as none', () => {
    const page = toEntryPage([[{ id: 'e1', title: 'T', tags: null, version: 2 }], 41]);
    expect(page).toMatchObject({ total: 41, entries: [{ id: 'e1', tags: [], version: 2 }] });
    expect(toEntryPage(null)).toEqual({ entries: [], total: 0 });
  });

  it.each([
    [{ base_version: 1, source_version: 2, stale: false }, true],
    [{ base_version: 2, source_version: 2, stale: true }, true],
    [{ base_version: 2, source_version: 2, stale: false }, false],
    [{ base_version: 3, source_version: 0, stale: false }, false],
  ])('copy %j is behind: %s', (wire, behind) => {
    expect(isBehind(toPersonalCopy(wire))).toBe(behind);
  });

  it.each([
    ['a, b ,a', ['a', 'b']],
    ['数据库，磁盘', ['数据库', '磁盘']],
    [' , ,', []],
  ])('tags %j', (input, want) => {
    expect(parseTags(input)).toEqual(want);
  });
});

describe('routine records', () => {
  it('keeps no permissions when the mode is kept and no command is listed', () => {
    const r = toRoutine({ id: 'r1', name: 'n', permissions: null, enabled: true });
    expect(routineToWire(r).permissions).toBeNull();
  });

  it('writes the mode and blacklist and keeps the lists it does not edit', () => {
    const r = toRoutine({
      id: 'r1',
      permissions: { mode: 'never', command_blacklist: [{ pattern: ' rm ' }], dir_whitelist: [{ pattern: '/tmp', enabled: true }] },
    });
    expect(r.commandBlacklist).toEqual(['rm']);
    const wire = routineToWire({ ...r, mode: 'always', commandBlacklist: ['rm', 'dd'] });
    expect(wire.permissions).toEqual({
      mode: 'always',
      command_whitelist: [],
      dir_whitelist: [{ pattern: '/tmp', enabled: true }],
      dir_blacklist: [],
      command_blacklist: [
        { pattern: 'rm', enabled: true, reason: '' },
        { pattern: 'dd', enabled: true, reason: '' },
      ],
    });
  });
});

describe('template drag data', () => {
  it('round-trips through the drop reader and carries the prompt as text', () => {
    const data = new Map(templateTransfer({ id: 't1', title: 'Disk', description: 'd', prompt: 'Check disk', tools: ['grep'] }));
    expect(JSON.parse(data.get(TEMPLATE_MIME)!)).toEqual({
      version: 1,
      template: { id: 't1', title: 'Disk', description: 'd', prompt: 'Check disk', tools: ['grep'] },
    });
    expect(data.get('text/plain')).toBe('Check disk');
    expect(parseTemplateDrop(data.get(TEMPLATE_MIME)!)).toEqual({ id: 't1', title: 'Disk', prompt: 'Check disk' });
  });
});

describe('learning articles', () => {
  it('has the eight articles with texts in both languages', () => {
    expect(ARTICLES.map((a) => a.id)).toEqual([
      'platform-overview',
      'diagnosis-flow',
      'workspace-management',
      'tool-authorization',
      'client-update',
      'skills',
      'provider-failover',
      'subagent',
    ]);
    for (const a of ARTICLES) for (const p of [a.title, ...a.paragraphs]) expect(p['zh-CN'] && p['en-US']).toBeTruthy();
  });

  it.each([
    ['all', '', 8],
    ['advanced', '', 4],
    ['all', 'FAILOVER', 1],
    ['security', 'redacted', 1],
    ['basics', 'redacted', 0],
  ] as const)('%s / %j -> %d', (category, query, count) => {
    expect(filterArticles(ARTICLES, category, query, 'en-US')).toHaveLength(count);
  });

  it('searches in the shown language', () => {
    expect(filterArticles(ARTICLES, 'all', '子智能体', 'zh-CN').map((a) => a.id)).toContain('subagent');
  });
});
