import { method } from './call';

const call = method('notifysvc', 'Service');

export const sendDesktopNotification = async (title: string, body: string) =>
  void (await call('SendDesktopNotification', title, body));
