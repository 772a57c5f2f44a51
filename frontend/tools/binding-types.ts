// Run by the build before type checking: writes the binding types and the configuration that
// checks the sources against them. Usage: vite-node tools/binding-types.ts <table.json> <out dir>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { loadBindingTable, renderBindingTypes, renderBuildTsconfig } from './bindings-plugin';

const [tablePath, outDir] = process.argv.slice(2);
if (!tablePath || !outDir) {
  console.error('usage: binding-types <table.json> <out dir>');
  process.exit(2);
}
const table = existsSync(tablePath) ? loadBindingTable(readFileSync(tablePath, 'utf8')) : [];
mkdirSync(outDir, { recursive: true });
const typesFile = resolve(outDir, 'bindings.d.ts');
// Rewritten only on change, so an unchanged table does not look new to the build.
const write = (path: string, text: string) => {
  if (!existsSync(path) || readFileSync(path, 'utf8') !== text) writeFileSync(path, text);
};
write(typesFile, renderBindingTypes(table));
write(resolve(outDir, 'tsconfig.json'), renderBuildTsconfig(resolve(import.meta.dirname, '..'), typesFile));
