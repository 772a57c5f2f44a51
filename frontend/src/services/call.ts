import { methodIds, type BoundMethods } from 'virtual:fenwyr-bindings';
import { callById, callByName } from '../runtime';

export const SERVICES = 'fenwyr/internal/services';

// By id when the build saw the method in the shell's table, else by its full name.
export function invoke(name: string, ...args: unknown[]): Promise<unknown> {
  const id = methodIds.get(name);
  return id !== undefined ? callById(id, ...args) : callByName(name, ...args);
}

type BoundName = Extract<keyof BoundMethods, string>;

// The methods of one bound service, by short name, with their positional arguments.
export type MethodsOf<Prefix extends string> = {
  [K in BoundName as K extends `${Prefix}${infer M}` ? M : never]: K extends keyof BoundMethods ? BoundMethods[K] : never;
};

// A service in the shell's table gets exact method names and argument counts; one the table does
// not hold yet is called by name with whatever the caller passes.
export type ServiceStub<Prefix extends string> = [keyof MethodsOf<Prefix>] extends [never]
  ? (name: string, ...args: unknown[]) => Promise<unknown>
  : <M extends keyof MethodsOf<Prefix>>(name: M, ...args: ArgsOf<MethodsOf<Prefix>[M]>) => Promise<unknown>;

type ArgsOf<T> = T extends unknown[] ? T : never;

export function method<Pkg extends string, Type extends string>(
  pkg: Pkg,
  type: Type,
): ServiceStub<`${typeof SERVICES}/${Pkg}.${Type}.`> {
  const prefix = `${SERVICES}/${pkg}.${type}.`;
  return ((name: string, ...args: unknown[]) => invoke(prefix + name, ...args)) as ServiceStub<
    `${typeof SERVICES}/${Pkg}.${Type}.`
  >;
}

// A method that this build's shell does not bind yet: called by its full name, so the call is
// refused with "unknown bound method name" rather than sent to the wrong method. Pages check
// `isBound` and say the feature is not in this build instead of calling it.
export function unboundMethod(pkg: string, type: string): (name: string, ...args: unknown[]) => Promise<unknown> {
  const prefix = `${SERVICES}/${pkg}.${type}.`;
  return (name, ...args) => callByName(prefix + name, ...args);
}

export function isBound(pkg: string, type: string, name: string): boolean {
  return methodIds.has(`${SERVICES}/${pkg}.${type}.${name}`);
}
