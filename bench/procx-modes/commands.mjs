// One mode's figures: the real client in loopback browser mode, signed in to the fake service with
// a project, runs RUNS commands of its whitelist (`wc -l` of a file in the project) one after the
// other through its bridge, each awaited to its exit event. Prints one JSON line: the median wall
// time of a command, and the client's own CPU and its children's (the reapers and the programs,
// reaped) per command, from /proc.
//   node commands.mjs MODE CLIENT   (MODE: a label; WRAP, a JSON array, goes before the client)
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SVC, addProject, signIn, startStack } from '../../tests/e2e/client.mjs';

const [mode, client] = process.argv.slice(2);
const runs = Number(process.env.RUNS ?? 200);
const wrap = JSON.parse(process.env.WRAP ?? '[]');
const SUB = `${SVC}/subprocess.Service`;
const HZ = 100;  // USER_HZ of /proc/<pid>/stat on Linux

// utime, stime, cutime, cstime of `pid`, in ticks.
function cpu(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return f.slice(11, 15).map(Number);
}

// The client's pid: the wrap may stand between it and the process started.
function clientPid(stack) {
  let pid = stack.client.pid;
  for (let depth = 0; depth < 4; depth++) {
    const exe = (() => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      } catch {
        return '';
      }
    })();
    if (exe.endsWith('/fenwyr')) return pid;
    const kids = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/);
    if (!kids[0]) break;
    pid = Number(kids[0]);
  }
  throw new Error('client process not found');
}

const stack = await startStack({ client, wrap });
try {
  await signIn(stack);
  const dir = await addProject(stack);
  writeFileSync(join(dir, 'lines.txt'), 'one\ntwo\nthree\n');
  const containment = await stack.call(`${SUB}.Containment`);
  const prefix = await stack.call(`${SUB}.EventNamePrefix`);
  const pid = clientPid(stack);
  const one = async () => {
    const began = process.hrtime.bigint();
    const { id } = await stack.call(`${SUB}.Run`, { name: 'wc', args: ['-l', 'lines.txt'], cwd: dir });
    await stack.log.waitFor(`${prefix}:exit:${id}`);
    return Number(process.hrtime.bigint() - began) / 1e6;
  };
  for (let i = 0; i < 20; i++) await one();  // warm-up
  const before = cpu(pid);
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await one());
  const after = cpu(pid);
  times.sort((a, b) => a - b);
  const per = (k) => ((after[k] - before[k]) * 1000) / HZ / runs;
  console.log(JSON.stringify({
    mode,
    containment,
    runs,
    median_ms: +times[Math.floor(times.length / 2)].toFixed(2),
    client_cpu_ms: +(per(0) + per(1)).toFixed(2),
    children_cpu_ms: +(per(2) + per(3)).toFixed(2),
  }));
} finally {
  await stack.stop();
}
