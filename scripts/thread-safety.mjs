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
// FENWYR_THREAD_SAFETY_SINCE=<git revision> narrows the run to the sources that changed since that
// revision (working tree included) and to those whose recorded headers did: CI sets it to the
// commit before the one under test, as every other source was checked when it last changed. When
// the revision is unknown (a shallow clone) or ninja has recorded no headers, everything is checked.
//
// CLANGXX picks the compiler (default clang++-16: older ones reject C++20 that g++ 12 takes, such
// as lambdas capturing structured bindings); JOBS the number of parallel runs.
//
// Two things keep the run short. A source whose recorded dependencies (ninja's, once it is built)
// do not include internal/base/mutex.h carries no annotation, so the analysis has nothing to say
// about it and it is skipped. The system headers every source parses
// again (the standard library, JSON, protobuf, GoogleTest, httplib) are parsed once into a
// precompiled header; every source is then checked with one set of those libraries' configuration
// macros, the build's own.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { perSource } from './source-db.mjs';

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
    } else if (w === '-include' && /(^|\/)cmake_pch\.hxx$/.test(words[i + 1] ?? '')) {
      // g++'s precompiled header (FENWYR_TEST_PCH): clang reads the source as written.
      i++;
    } else if (w === '-c' || w === '-MD' || w === '-MMD' || w.startsWith('-W') || isSharedFlag(w) ||
               w === entry.file ||
               path.resolve(entry.directory, w) === path.resolve(entry.directory, entry.file)) {
      // dropped
    } else {
      out.push(w);
    }
  }
  return [...out, ...pchArgs, '-fsyntax-only', '-Wno-everything', '-Wthread-safety',
          '-Werror=thread-safety', path.resolve(entry.directory, entry.file)];
}

// Code generation does not change what the analysis sees; the libraries' macros must match the
// precompiled header's, which the build sets for every source that includes those libraries.
const dropped = new Set(['-O0', '-O1', '-O2', '-O3', '-Os', '-Og', '-g', '-fPIC', '-fPIE', '-pthread']);
const sharedFlags = ['-pthread', '-DGTEST_HAS_PTHREAD=1', '-DCPPHTTPLIB_BROTLI_SUPPORT',
                     '-DCPPHTTPLIB_OPENSSL_SUPPORT', '-DCPPHTTPLIB_ZLIB_SUPPORT'];
const pchHeaders = ['algorithm', 'atomic', 'chrono', 'condition_variable', 'deque', 'functional',
                    'map', 'memory', 'mutex', 'optional', 'set', 'shared_mutex', 'string',
                    'string_view', 'thread', 'unordered_map', 'variant', 'vector',
                    'nlohmann/json.hpp', 'google/protobuf/message.h', 'gtest/gtest.h',
                    'gmock/gmock.h', 'httplib.h'];
let pchArgs = [];

function isSharedFlag(w) {
  return dropped.has(w) || sharedFlags.includes(w);
}

// A unity build's batches are checked source by source, as a tree without batches compiles them.
const entries = perSource(JSON.parse(readFileSync(dbPath, 'utf8'))).filter((e) => {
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
const named = only.length === 0 ? entries
  : entries.filter((e) => only.some((p) => under(path.resolve(e.directory, e.file), p)));

// Object file -> the headers ninja recorded for it; empty when the tree is not built with ninja.
function recordedDeps() {
  const deps = new Map();
  const r = spawnSync('ninja', ['-C', path.dirname(dbPath), '-t', 'deps'],
                      { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.status !== 0) return deps;
  let current = null;
  for (const line of r.stdout.split('\n')) {
    const head = /^(\S.*): #deps \d+, deps mtime \d+ \((VALID|STALE)\)$/.exec(line);
    if (head) {
      current = head[2] === 'VALID' ? [] : null;
      if (current) deps.set(path.resolve(path.dirname(dbPath), head[1]), current);
    } else if (current && line.trim()) {
      current.push(line.trim());
    }
  }
  return deps;
}
const deps = recordedDeps();
const objectOf = (entry) => {
  const words = entry.arguments ?? shellWords(entry.command);
  return path.resolve(entry.directory, words[words.indexOf('-o') + 1]);
};
const sharing = new Map();
for (const e of entries) sharing.set(objectOf(e), (sharing.get(objectOf(e)) ?? 0) + 1);
// The files a source reaches through #include "..." lines, resolved as the compiler does.
function includedFiles(entry) {
  const words = entry.arguments ?? shellWords(entry.command);
  const dirs = words
    .flatMap((w, i) => (w === '-I' ? [words[i + 1]] : w.startsWith('-I') ? [w.slice(2)] : []))
    .map((d) => path.resolve(entry.directory, d));
  const seen = new Set();
  const queue = [path.resolve(entry.directory, entry.file)];
  while (queue.length > 0) {
    const file = queue.pop();
    let text;
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const [, name] of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
      const found = [path.dirname(file), ...dirs].map((d) => path.resolve(d, name))
        .find((f) => existsSync(f));
      if (found && !seen.has(found)) {
        seen.add(found);
        queue.push(found);
      }
    }
  }
  return seen;
}
// The headers ninja recorded for the source's object. A unity batch's object has those of all its
// sources; a source in one gets those of them its own includes reach. An object the tree does not
// build (a target left out of it, see FENWYR_SANITIZED_TESTS_ELSEWHERE) has none recorded: its
// source's own includes stand in.
function recorded(entry) {
  const out = objectOf(entry);
  const list = deps.get(out)?.map((h) => path.resolve(path.dirname(dbPath), h));
  if (!list && deps.size > 0) return [...includedFiles(entry)];
  if (!list || sharing.get(out) === 1) return list;
  const reached = includedFiles(entry);
  return list.filter((h) => reached.has(h));
}
function annotated(entry) {
  const list = recorded(entry);
  return !list || list.some((h) => h.endsWith('internal/base/mutex.h'));
}
// Files changed since FENWYR_THREAD_SAFETY_SINCE, as absolute paths; null: check everything.
function changedFiles() {
  const since = process.env.FENWYR_THREAD_SAFETY_SINCE;
  if (!since || deps.size === 0) return null;
  const r = spawnSync('git', ['-C', root, 'diff', '--name-only', '--no-renames', since, '--'],
                      { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) {
    console.log(`thread-safety: ${since} is not known here, so every source is checked`);
    return null;
  }
  const files = new Set(r.stdout.split('\n').filter(Boolean).map((f) => path.join(root, f)));
  // A changed check changes the verdict on every source.
  const checks = ['thread-safety.mjs', 'source-db.mjs'].map((f) => path.join(root, 'scripts', f));
  return checks.some((f) => files.has(f)) ? null : files;
}
const changed = changedFiles();
function touched(entry) {
  if (!changed) return true;
  if (changed.has(path.resolve(entry.directory, entry.file))) return true;
  const list = recorded(entry);
  return !list || list.some((h) => changed.has(h));
}
const selected = named.filter(annotated).filter(touched);

const pchDir = mkdtempSync(path.join(os.tmpdir(), 'thread-safety-'));
process.on('exit', () => rmSync(pchDir, { recursive: true, force: true }));
if (selected.length > 0) {
  const std = (named[0].arguments ?? shellWords(named[0].command)).find((w) => w.startsWith('-std='));
  const header = path.join(pchDir, 'pch.h');
  writeFileSync(header, pchHeaders.map((h) => `#include <${h}>\n`).join(''));
  const r = spawnSync(clang, ['-x', 'c++-header', std ?? '-std=c++20', ...sharedFlags,
                              '-fpch-instantiate-templates', header, '-o', `${header}.pch`],
                      { encoding: 'utf8' });
  if (r.status !== 0) {
    console.error(`thread-safety: precompiling the system headers failed\n${r.stderr ?? r.error}`);
    process.exit(1);
  }
  pchArgs = [...sharedFlags, '-include-pch', `${header}.pch`];
}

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
const scope = changed ? ` changed since ${process.env.FENWYR_THREAD_SAFETY_SINCE}` : '';
console.log(`thread-safety: ${checked} sources${scope} clean (${named.length - checked} skipped)`);
