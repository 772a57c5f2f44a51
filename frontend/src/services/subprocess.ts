import { method } from './call';

const call = method('subprocess', 'Service');

// Shows a folder in the desktop's file manager.
export const openInExplorer = async (path: string, cwd: string) =>
  void (await call('Run', { name: 'open-in-explorer', args: [path], cwd }));
