import { describe, expect, it } from 'vitest';
import enUS from './en-US';
import zhCN from './zh-CN';
import { flatten, interpolate, makeTranslator, resolveLocale, translate } from './index';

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

  it('every English key has its Chinese twin', () => {
    const zh = flatten(zhCN);
    const missing = [...flatten(enUS).keys()].filter((k) => !zh.has(k));
    expect(missing).toEqual([]);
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
