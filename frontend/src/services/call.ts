import { methodIds } from 'virtual:fenwyr-bindings';
import { callById, callByName } from '../runtime';

export const SERVICES = 'fenwyr/internal/services';

// By id when the build saw the method in the shell's table, else by its full name.
export function invoke(name: string, ...args: unknown[]): Promise<unknown> {
  const id = methodIds.get(name);
  return id !== undefined ? callById(id, ...args) : callByName(name, ...args);
}

export function method(pkg: string, type: string) {
  const prefix = `${SERVICES}/${pkg}.${type}.`;
  return (name: string, ...args: unknown[]) => invoke(prefix + name, ...args);
}
