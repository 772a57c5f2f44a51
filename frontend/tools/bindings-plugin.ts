import { readFileSync, existsSync } from 'node:fs';
import type { Plugin } from 'vite';
import { fnv1a32 } from '../src/bindings/fnv';

export interface BoundMethod {
  name: string;
  id: number;
  args: number;
}

const MODULE_ID = 'virtual:fenwyr-bindings';
const RESOLVED_ID = '\0' + MODULE_ID;

// Reads the table that the C++ side prints and refuses one whose ids were not made by our
// rule, so both sides can never silently disagree.
export function loadBindingTable(text: string): BoundMethod[] {
  const raw: unknown = JSON.parse(text);
  if (!Array.isArray(raw)) throw new Error('bindings: table is not a JSON array');
  const seenIds = new Map<number, string>();
  const seenNames = new Set<string>();
  const out: BoundMethod[] = [];
  for (const entry of raw) {
    if (typeof entry !== 'object' || entry === null) throw new Error('bindings: entry is not an object');
    const { name, id, args } = entry as Record<string, unknown>;
    if (typeof name !== 'string' || name === '') throw new Error('bindings: entry without a name');
    if (typeof id !== 'number' || !Number.isInteger(id)) throw new Error(`bindings: ${name}: id is not an integer`);
    const want = fnv1a32(name);
    if (id !== want) throw new Error(`bindings: ${name}: id ${id} differs from ${want}`);
    if (seenNames.has(name)) throw new Error(`bindings: ${name}: listed twice`);
    const other = seenIds.get(id);
    if (other !== undefined) throw new Error(`bindings: ${name} and ${other} share id ${id}`);
    seenNames.add(name);
    seenIds.set(id, name);
    out.push({ name, id, args: typeof args === 'number' ? args : 0 });
  }
  out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return out;
}

export function renderBindingModule(table: BoundMethod[]): string {
  const rows = table.map((m) => `  [${JSON.stringify(m.name)}, ${m.id}],`).join('\n');
  return `export const methodIds = new Map([\n${rows}\n]);\n`;
}

// The types of the binding module: every bound method with its number of positional arguments,
// so that a method renamed or re-shaped on the C++ side breaks the TypeScript build.
export function renderBindingTypes(table: BoundMethod[]): string {
  const rows = table.map((m) => `    ${JSON.stringify(m.name)}: [${Array(m.args).fill('unknown').join(', ')}];`);
  return [
    '// Generated from the table of bound methods; do not edit.',
    "declare module 'virtual:fenwyr-bindings' {",
    '  export const methodIds: Map<string, number>;',
    '  export interface BoundMethods {',
    ...rows,
    '  }',
    '}',
    '',
  ].join('\n');
}

// A type-checking configuration over the sources whose binding types are the generated ones
// instead of the loose stand-in that editors use.
export function renderBuildTsconfig(frontendDir: string, typesFile: string): string {
  const at = (p: string) => `${frontendDir}/${p}`;
  return (
    JSON.stringify(
      {
        extends: at('tsconfig.json'),
        // Type packages resolve from the configuration's folder, which is not the frontend's.
        compilerOptions: { types: [at('node_modules/@types/node'), at('node_modules/vite/client')] },
        include: [at('src'), at('tools'), at('vite.config.ts'), typesFile],
        exclude: [at('src/bindings/virtual.d.ts')],
      },
      null,
      2,
    ) + '\n'
  );
}

// Until the C++ side exports its table the interface calls every method by name.
export function fenwyrBindings(options: { table?: string }): Plugin {
  return {
    name: 'fenwyr-bindings',
    resolveId(id) {
      return id === MODULE_ID ? RESOLVED_ID : null;
    },
    load(id) {
      if (id !== RESOLVED_ID) return null;
      let table: BoundMethod[] = [];
      if (options.table && existsSync(options.table)) {
        this.addWatchFile(options.table);
        table = loadBindingTable(readFileSync(options.table, 'utf8'));
      }
      return renderBindingModule(table);
    },
  };
}
