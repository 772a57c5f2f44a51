import { method } from './call';
import { asRecord, text } from './normalize';

const call = method('appsettings', 'Service');

export interface AppSettings {
  themeChoice: string;
  customTheme: string;
  localeChoice: string;
}

export async function getAppSettings(): Promise<AppSettings> {
  const r = asRecord(await call('Get'));
  return { themeChoice: text(r.themeChoice), customTheme: text(r.customTheme), localeChoice: text(r.localeChoice) };
}

export const setThemeChoice = async (choice: string) => void (await call('SetThemeChoice', choice));
export const setCustomTheme = async (json: string) => void (await call('SetCustomTheme', json));
export const resetCustomTheme = async () => void (await call('ResetCustomTheme'));
export const setLocaleChoice = async (choice: string) => void (await call('SetLocaleChoice', choice));
