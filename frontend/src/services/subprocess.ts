import { isBound, method } from './call';

const call = method('subprocess', 'Service');

// Whether this build binds the subprocess service. The actions that show a folder in the file
// manager are offered only then: until it is bound they could only fail.
export const FILE_MANAGER_AVAILABLE = isBound('subprocess', 'Service', 'Run');

// Shows a folder in the desktop's file manager.
export const openInExplorer = async (path: string, cwd: string) =>
  void (await call('Run', { name: 'open-in-explorer', args: [path], cwd }));
