import { method } from './call';
import { asRecord, text } from './normalize';

const call = method('updatersvc', 'Service');

export const notifyUserActivity = async () => void (await call('NotifyUserActivity'));

export async function getUpdateVersion(): Promise<string> {
  const r = asRecord(await call('GetStatus'));
  return text(r.currentVersion);
}
