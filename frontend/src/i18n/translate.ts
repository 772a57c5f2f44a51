export type Locale = 'zh-CN' | 'en-US';
export const DEFAULT_LOCALE: Locale = 'zh-CN';
export const LOCALES: Locale[] = ['zh-CN', 'en-US'];

export type Dictionary = { [key: string]: string | Dictionary };

export function flatten(dict: Dictionary, prefix = '', out: Map<string, string> = new Map()): Map<string, string> {
  for (const [k, v] of Object.entries(dict)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else flatten(v, key, out);
  }
  return out;
}

export function interpolate(template: string, params?: Record<string, unknown>): string {
  if (!params) return template;
  return template.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

// Plural forms sit under the key by the language's plural category ("time.days.one",
// "time.days.other"); a language without them keeps one text under the key itself.
export const PLURAL_FORMS = ['zero', 'one', 'two', 'few', 'many', 'other'];

const pluralRules = new Map<Locale, Intl.PluralRules>();
function pluralOf(locale: Locale, count: number): string {
  let rules = pluralRules.get(locale);
  if (!rules) pluralRules.set(locale, (rules = new Intl.PluralRules(locale)));
  return rules.select(count);
}

export function makeTranslator(tables: Record<Locale, Map<string, string>>) {
  const find = (locale: Locale, key: string, count: unknown): string | undefined => {
    const table = tables[locale];
    if (!table) return undefined;
    if (typeof count === 'number') {
      const form = table.get(`${key}.${pluralOf(locale, count)}`) ?? table.get(`${key}.other`);
      if (form !== undefined) return form;
    }
    return table.get(key);
  };
  return (locale: Locale, key: string, params?: Record<string, unknown>): string => {
    const found = find(locale, key, params?.count) ?? find(DEFAULT_LOCALE, key, params?.count) ?? key;
    return interpolate(found, params);
  };
}

// "auto": the first browser language we have, else the first sharing its primary subtag.
export function resolveLocale(choice: string, browserLanguages: readonly string[]): Locale {
  const exact = (tag: string) => LOCALES.find((l) => l.toLowerCase() === tag.toLowerCase());
  if (choice !== 'auto') return exact(choice) ?? DEFAULT_LOCALE;
  for (const tag of browserLanguages) {
    const hit = exact(tag);
    if (hit) return hit;
  }
  for (const tag of browserLanguages) {
    const primary = tag.split('-')[0].toLowerCase();
    const hit = LOCALES.find((l) => l.split('-')[0].toLowerCase() === primary);
    if (hit) return hit;
  }
  return DEFAULT_LOCALE;
}
