#!/usr/bin/env node
// Runs clang's thread-safety analysis over every C++ source of the tree, as the build compiles
// it (build/compile_commands.json), so a field read or written without the mutex its GUARDED_BY
// names fails the check. New sources are covered as soon as CMake knows them.
//
//   node scripts/thread-safety.mjs [build/compile_commands.json] [FILE|DIR ...]
//
// With files or directories, only the sources among or under them are checked (one package while
// working on it: `node scripts/thread-safety.mjs internal/connect`); a path that names no source
// the build knows is an error, so a typo cannot pass as clean.
//
// CLANGXX picks the compiler (default clang++-16: older ones reject C++20 that g++ 12 takes, such
// as lambdas capturing structured bindings); JOBS the number of parallel runs.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const args = process.argv.slice(2);
const dbArg = args.find((a) => a.endsWith('.json'));
const dbPath = path.resolve(dbArg ?? path.join(root, 'build', 'compile_commands.json'));
const only = args.filter((a) => a !== dbArg).map((a) => path.resolve(a));
const clang = process.env.CLANGXX || 'clang++-16';
const jobs = Math.max(1, Number(process.env.JOBS) || Math.min(4, os.availableParallelism()));

// Splits a command line the way the shell that CMake writes it for would.
function shellWords(line) {
  const words = [];
  let cur = '';
  let inWord = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      cur += line.slice(i + 1, end < 0 ? line.length : end);
      i = end < 0 ? line.length : end;
      inWord = true;
    } else if (c === '"') {
      for (i++; i < line.length && line[i] !== '"'; i++) {
        if (line[i] === '\\' && i + 1 < line.length && '"\\$`'.includes(line[i + 1])) i++;
        cur += line[i];
      }
      inWord = true;
    } else if (c === '\\' && i + 1 < line.length) {
      cur += line[++i];
      inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(cur);
      cur = '';
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push(cur);
  return words;
}

// The compiler's flags that still matter for parsing: includes, defines, language and the like.
// Warnings and code generation are the build's business; the check adds only its own.
function clangArgs(entry) {
  const words = entry.arguments ?? shellWords(entry.command);
  let i = 0;
  while (i < words.length && /(^|\/)(ccache|sccache)$/.test(words[i])) i++;
  const out = [];
  for (i++; i < words.length; i++) {
    const w = words[i];
    if (w === '-o' || w === '-MF' || w === '-MT' || w === '-MQ') {
      i++;
    } else if (w === '-c' || w === '-MD' || w === '-MMD' || w.startsWith('-W') || w === entry.file ||
               path.resolve(entry.directory, w) === path.resolve(entry.directory, entry.file)) {
      // dropped
    } else {
      out.push(w);
    }
  }
  return [...out, '-fsyntax-only', '-Wno-everything', '-Wthread-safety', '-Werror=thread-safety',
          path.resolve(entry.directory, entry.file)];
}

const entries = JSON.parse(readFileSync(dbPath, 'utf8')).filter((e) => {
  const file = path.resolve(e.directory, e.file);
  const rel = path.relative(root, file);
  // Our sources only: not generated code in the build tree, not anything outside the repository.
  return /\.(cc|cpp|cxx)$/.test(file) && !rel.startsWith('..') &&
         !rel.split(path.sep).some((p) => p === 'node_modules') &&
         !file.startsWith(path.dirname(dbPath) + path.sep);
});
if (entries.length === 0) {
  console.error(`thread-safety: no C++ sources in ${dbPath}`);
  process.exit(1);
}

const under = (file, dir) => file === dir || file.startsWith(dir.endsWith(path.sep) ? dir : dir + path.sep);
for (const p of only) {
  if (!entries.some((e) => under(path.resolve(e.directory, e.file), p))) {
    console.error(`thread-safety: no C++ source of ${dbPath} is ${p} or under it`);
    process.exit(1);
  }
}
const selected = only.length === 0 ? entries
  : entries.filter((e) => only.some((p) => under(path.resolve(e.directory, e.file), p)));

function run(entry) {
  return new Promise((resolve) => {
    const child = spawn(clang, clangArgs(entry), { cwd: entry.directory });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', (err) => resolve({ entry, code: -1, output: `${clang}: ${err.message}\n` }));
    child.on('close', (code) => resolve({ entry, code, output }));
  });
}

let next = 0;
const failed = [];
async function worker() {
  while (next < selected.length) {
    const result = await run(selected[next++]);
    if (result.code !== 0) {
      failed.push(result);
      process.stdout.write(result.output);
    }
  }
}
await Promise.all(Array.from({ length: jobs }, worker));

const checked = selected.length;
if (failed.length > 0) {
  console.log(`thread-safety: ${failed.length} of ${checked} sources failed`);
  for (const f of failed) console.log(`  ${path.relative(root, path.resolve(f.entry.directory, f.entry.file))}`);
  process.exit(1);
}
console.log(`thread-safety: ${checked} sources clean`);
