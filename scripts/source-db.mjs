#!/usr/bin/env node
// The compile database with one entry per source, for the clang tools (clang-tidy, the
// thread-safety check). In a unity build (FENWYR_UNITY) CMake's compile_commands.json names only
// the batch files that #include the sources; each batch entry becomes one entry per source it
// includes, with the batch's command. Sources the build compiles on their own keep their entry, so
// in a tree without batches the result is CMake's database unchanged.
//
//   node scripts/source-db.mjs [BUILD_DIR]
//
// writes BUILD_DIR/per-source/compile_commands.json (CMake's own file stays as it is) and prints
// that directory. Each entry keeps its batch's object (-o), whose recorded headers cover the
// source's: scripts/thread-safety.mjs reads them.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const batchFile = /[\\/]Unity[\\/]unity_[^\\/]*\.(c|cxx)$/;
// The warning a unity build turns off for its batches' sake (CMakeLists.txt); clang does not know
// it, so clang-tidy would stop at it.
const batchOnly = new Set(['-Wno-subobject-linkage']);

function withoutBatchFlags(entry) {
  return entry.arguments
    ? { ...entry, arguments: entry.arguments.filter((w) => !batchOnly.has(w)) }
    : { ...entry, command: entry.command.split(' ').filter((w) => !batchOnly.has(w)).join(' ') };
}

// The sources a batch includes, in its order; null when the file is not a batch.
function batchSources(file) {
  if (!batchFile.test(file) || !existsSync(file)) return null;
  const sources = [];
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (m) sources.push(path.resolve(path.dirname(file), m[1]));
  }
  return sources;
}

// A path as one word for the shell CMake writes its commands for.
function shellWord(p) {
  return /^[\w@%+=:,./-]+$/.test(p) ? p : `'${p.replaceAll("'", "'\\''")}'`;
}

export function perSource(entries) {
  const out = [];
  for (const entry of entries.map(withoutBatchFlags)) {
    const file = path.resolve(entry.directory, entry.file);
    const sources = batchSources(file);
    if (!sources) {
      out.push(entry);
      continue;
    }
    for (const source of sources) {
      const e = { directory: entry.directory };
      if (entry.arguments) {
        e.arguments = entry.arguments.map((w) =>
          path.resolve(entry.directory, w) === file ? source : w);
      } else {
        const at = entry.command.lastIndexOf(entry.file);
        if (at < 0) throw new Error(`source-db: ${entry.file} is not in its own command`);
        e.command = entry.command.slice(0, at) + shellWord(source) +
                    entry.command.slice(at + entry.file.length);
      }
      e.file = source;
      out.push(e);
    }
  }
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const buildDir = path.resolve(process.argv[2] ?? 'build');
  const db = path.join(buildDir, 'compile_commands.json');
  const entries = JSON.parse(readFileSync(db, 'utf8'));
  const dir = path.join(buildDir, 'per-source');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'compile_commands.json'),
                `${JSON.stringify(perSource(entries), null, 2)}\n`);
  console.log(dir);
}
