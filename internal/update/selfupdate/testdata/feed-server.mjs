// An update feed server for tests and benchmarks, written on node's own http module: serves a
// directory below a path prefix, answers open-ended byte ranges ("bytes=N-") with 206, and can be
// told to misbehave.
//
//   node feed-server.mjs <feed-dir> [prefix]      (prefix defaults to /update/v1/)
//
// Prints "PORT <n>" once it listens on 127.0.0.1. Control requests (outside the feed):
//   POST /__control/faults  {"rules": [...], "cutTotal": {"bytes": N, "prefix": "/..."}}
//        replaces the faults; a rule is {"path", "action", "arg", "times"} (times: how many
//        requests it applies to, -1 or absent for all). Actions, for requests of exactly `path`:
//          redirect  302 to `arg`                status    answer with status `arg`, no body
//          fill      a body of `arg` bytes "x"   corrupt   one byte of the body flipped
//          cut       `arg` body bytes, then the connection is dropped
//          overlong  `arg` extra bytes, no Content-Length (chunked)
//          declare   Content-Length `arg` whatever the body
//          range     "ignore" (200 with the whole body), "refuse" (416), "wrong" (206 whose
//                    Content-Range ends one byte short)
//          drip      the body at `arg` bytes a second, a tenth of that every 100 ms
//        cutTotal: the bodies of paths under `prefix` share a budget of `bytes`; the response
//        that exhausts it is cut there, and so is every later one.
//        rate: bodies are sent at about this many bytes a second each, in 64 KiB pieces.
//   POST /__control/reset   no faults, empty log
//   GET  /__control/log     {"requests": [{"path","range","status","bytes"}], "bodyBytes": N}
//        (body bytes as the sockets took them)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [dirArg, prefix = '/update/v1/'] = process.argv.slice(2);
if (!dirArg) {
  console.error('usage: node feed-server.mjs <feed-dir> [prefix]');
  process.exit(2);
}
const root = path.resolve(dirArg);

let rules = [];
let budget = null; // {bytes, prefix}
let rate = 0; // bytes a second per response; 0: as fast as it goes
let log = [];
let bodyBytes = 0;

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// The rules that apply to this request, one per action, each used up once more.
function applicable(p) {
  const out = {};
  for (const r of rules) {
    if (r.path !== p || r.times === 0 || out[r.action]) continue;
    out[r.action] = r;
    if (typeof r.times === 'number' && r.times > 0) r.times -= 1;
  }
  return out;
}

async function control(req, res, p) {
  if (p === '/__control/faults' && req.method === 'POST') {
    const body = JSON.parse((await readBody(req)) || '{}');
    rules = (body.rules || []).map((r) => ({ times: -1, ...r }));
    budget = body.cutTotal || null;
    rate = body.rate || 0;
    res.end('ok');
  } else if (p === '/__control/reset' && req.method === 'POST') {
    rules = [];
    budget = null;
    rate = 0;
    log = [];
    bodyBytes = 0;
    res.end('ok');
  } else if (p === '/__control/log') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ requests: log, bodyBytes }));
  } else {
    res.statusCode = 404;
    res.end();
  }
}

function serve(req, res, p) {
  const entry = { path: p, range: req.headers.range || '', status: 0, bytes: 0 };
  log.push(entry);
  const f = applicable(p);
  const finish = (status, headers = {}) => {
    entry.status = status;
    res.writeHead(status, headers);
    res.end();
  };
  if (f.redirect) return finish(302, { Location: f.redirect.arg });
  if (f.status) return finish(f.status.arg);
  if (!p.startsWith(prefix)) return finish(404);
  const file = path.join(root, decodeURIComponent(p.slice(prefix.length)));
  if (!file.startsWith(root + path.sep)) return finish(404);
  let content;
  if (f.fill) {
    content = Buffer.alloc(f.fill.arg, 'x');
  } else {
    try {
      content = fs.readFileSync(file);
    } catch {
      return finish(404);
    }
  }
  if (f.corrupt && content.length > 0) {
    content = Buffer.from(content);
    content[content.length >> 1] ^= 0xff;
  }
  let status = 200;
  let body = content;
  const headers = {};
  const size = content.length;
  const mode = f.range ? f.range.arg : 'honour';
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  if (m && mode !== 'ignore') {
    const start = Number(m[1]);
    if (mode === 'refuse' || start >= size) {
      return finish(416, { 'Content-Range': `bytes */${size}` });
    }
    status = 206;
    const last = mode === 'wrong' ? size - 2 : size - 1;
    headers['Content-Range'] = `bytes ${start}-${last}/${size}`;
    body = content.subarray(start);
  }
  if (f.overlong) {
    body = Buffer.concat([body, Buffer.alloc(f.overlong.arg, 'y')]);
  } else {
    headers['Content-Length'] = String(f.declare ? f.declare.arg : body.length);
  }
  let allowed = body.length;
  if (f.cut) allowed = Math.min(allowed, f.cut.arg);
  if (budget && p.startsWith(budget.prefix)) {
    allowed = Math.min(allowed, budget.bytes);
    budget.bytes -= allowed;
  }
  entry.status = status;
  res.on('error', () => {});
  res.writeHead(status, headers);
  const cut = allowed < body.length;
  const rest = body.subarray(0, allowed);
  const done = () => (cut ? res.socket.destroy() : res.end());
  // Bytes count once the socket took them; a client gone midway stops the sending.
  const send = (part, then) => {
    res.write(part, (err) => {
      if (err || res.destroyed) return;
      entry.bytes += part.length;
      bodyBytes += part.length;
      then();
    });
  };
  const speed = f.drip ? f.drip.arg : rate;
  if (speed <= 0) {
    send(rest, done);
    return undefined;
  }
  const piece = f.drip ? Math.max(1, Math.floor(speed / 10)) : 65536;
  let at = 0;
  const next = () => {
    if (at >= rest.length) return done();
    const part = rest.subarray(at, at + piece);
    at += part.length;
    send(part, () => setTimeout(next, (part.length * 1000) / speed));
    return undefined;
  };
  next();
  return undefined;
}

const server = http.createServer((req, res) => {
  const p = req.url.split('?')[0];
  if (p.startsWith('/__control/')) {
    control(req, res, p);
  } else {
    serve(req, res, p);
  }
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  console.log(`PORT ${server.address().port}`);
});
