import { describe, expect, it } from 'vitest';
import enUS from './en-US';
import zhCN from './zh-CN';
import { PLURAL_FORMS, flatten, interpolate, makeTranslator, resolveLocale, translate } from './index';

describe('dictionary fall-backs', () => {
  const t = makeTranslator({
    'zh-CN': new Map([
      ['a.both', '中文'],
      ['a.zhOnly', '只有中文 {{n}}'],
    ]),
    'en-US': new Map([
      ['a.both', 'English'],
      ['a.enOnly', 'only English'],
    ]),
  });

  it.each([
    ['en-US', 'a.both', 'English'],
    ['zh-CN', 'a.both', '中文'],
    ['en-US', 'a.zhOnly', '只有中文 3'],
    ['zh-CN', 'a.enOnly', 'a.enOnly'],
    ['en-US', 'a.missing', 'a.missing'],
  ] as const)('%s %s -> %s', (locale, key, want) => {
    expect(t(locale, key, { n: 3 })).toBe(want);
  });

  it('speaks to the user in one voice and without the system\'s jargon', () => {
    const said = (d: typeof enUS) => [...flatten(d).entries()];
    // The Chinese texts say 你 throughout, never 您.
    expect(said(zhCN).filter(([, v]) => v.includes('您')).map(([k]) => k)).toEqual([]);
    const jargon = /\bcgroups?\b|\bprocess groups?\b|\breaper\b|进程组|回收进程/i;
    expect([...said(enUS), ...said(zhCN)].filter(([, v]) => jargon.test(v)).map(([k]) => k)).toEqual([]);
  });

  it('every English key has its Chinese twin', () => {
    const zh = flatten(zhCN);
    // Chinese has one form where English has several.
    const plural = new RegExp(`\\.(${PLURAL_FORMS.join('|')})$`);
    const missing = [...flatten(enUS).keys()].filter((k) => !zh.has(k) && !zh.has(k.replace(plural, '')));
    expect(missing).toEqual([]);
  });

  it.each([
    ['en-US', 'time.days', 1, '1 day ago'],
    ['en-US', 'time.days', 2, '2 days ago'],
    ['en-US', 'time.days', 0, '0 days ago'],
    ['en-US', 'workspaces.sessions', 1, '1 session'],
    ['en-US', 'workspaces.sessions', 21, '21 sessions'],
    ['zh-CN', 'time.days', 1, '1 天前'],
    ['zh-CN', 'workspaces.sessions', 1, '1 个会话'],
    ['en-US', 'time.hours', 1, '1 h ago'],
  ] as const)('%s %s with count %d -> %s', (locale, key, count, want) => {
    expect(translate(locale, key, { count })).toBe(want);
  });

  it('uses the real dictionaries with dotted keys', () => {
    expect(translate('en-US', 'sidebar.groups.today')).toBe('Today');
    expect(translate('zh-CN', 'sidebar.groups.today')).toBe('今天');
    expect(translate('en-US', 'sidebar.deleteConfirm', { title: 'T' })).toBe(
      'Delete "T" and its local transcript? This cannot be undone.',
    );
  });
});

describe('interpolate', () => {
  it.each([
    ['{{a}} and {{ b }}', { a: 1, b: 'x' }, '1 and x'],
    ['{{missing}} stays', {}, '{{missing}} stays'],
    ['{{a}}{{a}}', { a: '<b>' }, '<b><b>'],
    ['no params', undefined, 'no params'],
  ])('%j', (template, params, want) => {
    expect(interpolate(template, params)).toBe(want);
  });
});

describe('resolveLocale', () => {
  it.each([
    ['en-US', ['zh-CN'], 'en-US'],
    ['zh-CN', ['en-US'], 'zh-CN'],
    ['fr-FR', ['en-US'], 'zh-CN'],
    ['auto', ['en-US', 'zh-CN'], 'en-US'],
    ['auto', ['fr-FR', 'en-GB', 'zh-CN'], 'zh-CN'],
    ['auto', ['fr-FR', 'en-GB'], 'en-US'],
    ['auto', ['zh-TW'], 'zh-CN'],
    ['auto', ['de'], 'zh-CN'],
    ['auto', [], 'zh-CN'],
    ['auto', ['EN-us'], 'en-US'],
  ])('%s with %j -> %s', (choice, langs, want) => {
    expect(resolveLocale(choice, langs)).toBe(want);
  });
});
