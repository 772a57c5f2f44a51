#!/usr/bin/env node
// Holds the floors of the client's packages: a production source includes headers only from its
// own folder and from folders on lower floors. The build cannot see a floor turned upside down
// (a CMake file may declare the dependency that makes it link), so this reads the includes.
//
//   node scripts/check-floors.mjs [ROOT]
//
// Fails, naming file and line, on an include from a folder into one on its own floor or above.
// Tests and test helpers are apart: they may reach any floor. A folder takes the floor of the
// longest prefix in FLOORS that names it; a folder with none fails too, so that a new package is
// placed on purpose.
import fs from 'node:fs';
import path from 'node:path';

// Lower numbers sit lower. Folders on one floor know nothing of each other.
const FLOORS = [
  // What the standard library gave: errors, contexts, ids, the JSON writer, queues.
  ['internal/base', 0],
  // Leaf packages over base: the wire, the schema's helpers and the secret masking that logging,
  // the tools, MCP and the hooks all use.
  ['shared/toolpolicy', 10],
  ['shared/crypto', 10],
  ['shared/protocolconst', 10],
  ['shared/updatefeed', 10],
  ['shared/useragent', 10],
  ['internal/connect', 10],
  ['internal/protocanon', 10],
  ['internal/redact', 10],
  ['shared/errcodes', 12],
  // Utilities.
  ['internal/utils/filex', 20],
  ['internal/utils/procx', 20],
  ['internal/utils/loophttp', 20],
  ['internal/utils/sdbus', 20],
  ['internal/utils/cryptox', 22],
  ['internal/utils/httpx', 22],
  ['internal/utils/logx', 22],
  ['internal/crypto', 22],
  // Storage, events and the packages that serve the services without knowing them.
  ['internal/events', 30],
  ['internal/storage', 30],
  ['internal/systemidle', 30],
  ['internal/hooks', 30],
  ['internal/mcp', 30],
  ['internal/update/updatechunks', 30],
  ['internal/auth', 32],
  ['internal/credstore', 32],
  ['internal/platform', 32],
  ['internal/update/selfupdate', 32],
  ['internal/update/updater', 32],
  // The tools: the dispatcher's types, the path guard and the walks, each tool, the dispatcher.
  ['internal/tools', 40],
  ['internal/tools/walk', 40],
  ['internal/tools/patch', 40],
  ['internal/tools/pathguard', 40],
  ['internal/tools/gitdir', 40],
  ['internal/tools/browser', 42],
  ['internal/tools/screen', 42],
  ['internal/tools/probes', 42],
  ['internal/tools/checkpoint', 42],
  ['internal/tools/command', 42],
  ['internal/tools/files', 42],
  ['internal/tools/grep', 42],
  ['internal/tools/skills', 42],
  ['internal/tools/terminal', 42],
  ['internal/tools/dispatch', 44],
  // The sign-in service, whose credentials the agent's transport carries.
  ['internal/services/authsvc', 48],
  // The agent's tool road and transport, below the agent service that wires them.
  ['internal/services/agentsvc/danger', 50],
  ['internal/services/agentsvc/canonargs', 50],
  ['internal/services/agentsvc/live', 50],
  ['internal/services/agentsvc/ledger', 52],
  ['internal/services/agentsvc/policy', 52],
  ['internal/services/agentsvc/runtimetools', 52],
  ['internal/services/agentsvc/snapshots', 52],
  ['internal/services/agentsvc/gate', 54],
  ['internal/services/agentsvc/transport', 54],
  ['internal/services/agentsvc/toolrun', 56],
  // The services, those that use others above them.
  ['internal/services', 60],
  ['internal/services/accountsvc', 62],
  ['internal/services/svcclient', 62],
  ['internal/services/updatersvc', 62],
  ['internal/services/knowledgesvc', 64],
  ['internal/services/routinesvc', 64],
  ['internal/services/scheduledsvc', 64],
  ['internal/services/agentsvc', 66],
  // The application and the process entry.
  ['internal/app', 80],
  ['main.cc', 90],
];

const TEST_NAME = /(^|_)(test|tests|testing|testutil|benchmark)(_|\.)/;
const INCLUDE = /^\s*#\s*include\s*"([^"]+)"/;

function floorOf(rel) {
  let best = null;
  for (const [prefix, floor] of FLOORS) {
    if ((rel === prefix || rel.startsWith(prefix + '/')) &&
        (best === null || prefix.length > best[0].length)) {
      best = [prefix, floor];
    }
  }
  return best;
}

function* sources(root, dir) {
  for (const e of fs.readdirSync(path.join(root, dir), {withFileTypes: true})) {
    const rel = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) {
      if (e.name !== 'testdata') yield* sources(root, rel);
    } else if (/\.(cc|h)$/.test(e.name) && !TEST_NAME.test(e.name)) {
      yield rel;
    }
  }
}

const root = path.resolve(process.argv[2] || path.join(path.dirname(process.argv[1]), '..'));
const files = [];
for (const top of ['internal', 'shared']) {
  if (fs.existsSync(path.join(root, top))) files.push(...sources(root, top));
}
if (fs.existsSync(path.join(root, 'main.cc'))) files.push('main.cc');

const faults = [];
for (const file of files) {
  const from = floorOf(file);
  if (!from) {
    faults.push(`${file}: its folder has no floor in scripts/check-floors.mjs`);
    continue;
  }
  const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = INCLUDE.exec(line);
    if (!m) return;
    const to = floorOf(m[1]);
    if (!to || to[0] === from[0]) return;  // not a package of ours, or its own folder
    if (to[1] >= from[1]) {
      faults.push(`${file}:${i + 1}: includes ${m[1]} (${to[0]}, floor ${to[1]}) from ` +
                  `${from[0]} (floor ${from[1]}): a package includes only lower floors`);
    }
  });
}
if (faults.length) {
  console.error(`check-floors: ${faults.length} include(s) against the floors:`);
  for (const f of faults) console.error(`  ${f}`);
  process.exit(1);
}
console.log(`check-floors: ${files.length} production sources keep their floors`);
