import enUS from './en-US';
import zhCN from './zh-CN';
import { flatten, makeTranslator, type Locale } from './translate';

export * from './translate';

export const translate = makeTranslator({ 'zh-CN': flatten(zhCN), 'en-US': flatten(enUS) });

export type TFunction = (key: string, params?: Record<string, unknown>) => string;

export const translatorFor =
  (locale: Locale): TFunction =>
  (key, params) =>
    translate(locale, key, params);
