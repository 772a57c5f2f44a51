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
