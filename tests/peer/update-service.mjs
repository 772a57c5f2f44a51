// The service side of a self-update, for the client's tests: AccountService's update directive
// (Connect over HTTP/2 without TLS, as the client calls the service) and a feed directory served
// below /update/v1/ over HTTP/1.1, both on one port as they are below one base URL. Each
// connection is told apart by its first bytes (the HTTP/2 preface).
//
// Usage: node update-service.mjs <gen/es folder> [feed folder]
// Prints "PORT <n>" once it listens on 127.0.0.1. Control (HTTP/1.1, JSON):
//   POST /__control/directive   the directive the next calls answer ({} for none at all;
//                               {"hang": true} never answers)
//   GET  /__control/requests    {directive: [{currentVersion, platform, arch, authorization,
//                               userAgent}], feed: [{path, range, status}]}
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { connectNodeAdapter } from '@connectrpc/connect-node';

const [genDir, feedArg] = process.argv.slice(2);
if (!genDir) {
  console.error('usage: node update-service.mjs <gen/es folder> [feed folder]');
  process.exit(2);
}
const account = await import(pathToFileURL(path.join(genDir, 'fenwyr/v1/account_pb.js')).href);
const feedRoot = feedArg ? path.resolve(feedArg) : null;
const FEED_PREFIX = '/update/v1/';

let directive = null;
const requests = { directive: [], feed: [] };

const adapter = connectNodeAdapter({
  routes: (router) => {
    router.rpc(account.AccountService.method.getClientUpdateDirective, async (req, ctx) => {
      requests.directive.push({
        currentVersion: req.currentVersion,
        platform: req.platform,
        arch: req.arch,
        authorization: ctx.requestHeader.get('authorization'),
        userAgent: ctx.requestHeader.get('user-agent'),
      });
      if (directive?.hang) await new Promise(() => {});
      if (!directive || Object.keys(directive).length === 0) return {};
      const d = { ...directive };
      if (d.revisionUnixMs !== undefined) d.revisionUnixMs = BigInt(d.revisionUnixMs);
      return { directive: d };
    });
  },
});

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

async function readJSON(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

// A file of the feed, with "bytes=N-" and "bytes=N-M" ranges.
function serveFeed(req, res, rel) {
  const file = path.resolve(feedRoot, rel);
  const entry = { path: rel, range: req.headers.range ?? '', status: 404 };
  requests.feed.push(entry);
  if (!file.startsWith(feedRoot + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    return res.end();
  }
  const size = fs.statSync(file).size;
  const m = /^bytes=(\d+)-(\d*)$/.exec(entry.range);
  if (m) {
    const start = Number(m[1]);
    const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
    if (start >= size || start > end) {
      entry.status = 416;
      res.writeHead(416, { 'content-range': `bytes */${size}` });
      return res.end();
    }
    entry.status = 206;
    res.writeHead(206, { 'content-length': end - start + 1, 'content-range': `bytes ${start}-${end}/${size}` });
    return fs.createReadStream(file, { start, end }).pipe(res);
  }
  entry.status = 200;
  res.writeHead(200, { 'content-length': size });
  fs.createReadStream(file).pipe(res);
}

const h1 = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (req.method === 'POST' && url.pathname === '/__control/directive') {
      directive = await readJSON(req);
      return json(res, 200, {});
    }
    if (req.method === 'GET' && url.pathname === '/__control/requests') return json(res, 200, requests);
    if (feedRoot && req.method === 'GET' && url.pathname.startsWith(FEED_PREFIX)) {
      return serveFeed(req, res, decodeURIComponent(url.pathname.slice(FEED_PREFIX.length)));
    }
    adapter(req, res);
  } catch (err) {
    json(res, 500, { error: String(err) });
  }
});
const h2 = http2.createServer(adapter);

const server = net.createServer((socket) => {
  socket.once('data', (first) => {
    socket.pause();
    socket.unshift(first);
    (first.toString('latin1', 0, 3) === 'PRI' ? h2 : h1).emit('connection', socket);
    process.nextTick(() => socket.resume());
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
