import { isBound, method } from './call';

const call = method('subprocess', 'Service');

// Whether this build binds the subprocess service. The actions that show a folder in the file
// manager are offered only then: until it is bound they could only fail.
export const FILE_MANAGER_AVAILABLE = isBound('subprocess', 'Service', 'Run');

// What the client opens is named relative to the project root it runs in: the root itself is
// ".", a path beneath it loses the root's prefix. Anything else goes as it is, for the client to
// refuse.
export function explorerTarget(path: string, root: string): string {
  const p = path.trim().replace(/\/+$/, '');
  const r = root.trim().replace(/\/+$/, '');
  if (p === '' || p === r) return '.';
  if (r !== '' && p.startsWith(r + '/')) return p.slice(r.length + 1);
  return p;
}

// Shows a folder (or opens a file) of the project at `root` in the desktop's file manager.
export const openInExplorer = async (path: string, root: string) =>
  void (await call('Run', { name: 'open-in-explorer', args: [explorerTarget(path, root)], cwd: root }));

// Whether this build tells how it keeps a run's processes together.
export const CONTAINMENT_AVAILABLE = isBound('subprocess', 'Service', 'Containment');

// "cgroup": each run in a cgroup of its own; "namespace": where no cgroup may be made, each run
// under a reaper that is the first process of a PID namespace of its own; "process group": where
// neither may be made, each run in a process group under a reaper of its own.
export const containment = async (): Promise<string> => String(await call('Containment'));
