// A fake of the cloud service for the client's tests: the Connect services over HTTP/2 without
// TLS (or over TLS, ALPN "h2" only, with --tls), and a small HTTP/1.1 "web" side for what a
// browser and the test itself reach (the sign-in pages and the /control API, see
// fake-service/web.mjs).
//
// Usage: node fake-service.mjs <gen/es folder> [--tls <cert.pem> <key.pem>]
// Listens on 127.0.0.1 on two free ports and prints "PORT <connect port> WEB <web port>".
//
// Each service lives in its own module of fake-service/ and registers itself on the shared
// router and state; add a service by adding a module to `services` below.
import http from "node:http";
import http2 from "node:http2";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { connectNodeAdapter } from "@connectrpc/connect-node";

import { State } from "./fake-service/state.mjs";
import { webHandler } from "./fake-service/web.mjs";
import * as authService from "./fake-service/auth.mjs";
import * as accountService from "./fake-service/account.mjs";
import * as catalogService from "./fake-service/catalog.mjs";
import * as knowledgeService from "./fake-service/knowledge.mjs";
import * as routineService from "./fake-service/routines.mjs";
import * as scheduledService from "./fake-service/scheduled.mjs";
import * as sessionService from "./fake-service/session.mjs";
import * as updateService from "./fake-service/update.mjs";

const genDir = process.argv[2];
if (!genDir) {
  console.error("usage: node fake-service.mjs <gen/es folder> [--tls <cert.pem> <key.pem>]");
  process.exit(2);
}
const gen = async (name) => import(pathToFileURL(join(genDir, "fenwyr/v1", name)).href);
const pb = {
  auth: await gen("auth_pb.js"),
  account: await gen("account_pb.js"),
  admin: await gen("admin_pb.js"),
  knowledge: await gen("knowledge_pb.js"),
  routines: await gen("routines_pb.js"),
  scheduled: await gen("scheduled_pb.js"),
  common: await gen("common_pb.js"),
  diagnosis: await gen("diagnosis_pb.js"),
};

// A later module may take over single methods of an earlier one: the last registration wins.
const services = [
  authService, accountService, catalogService, knowledgeService, routineService, scheduledService,
  sessionService, updateService,
];

const state = new State();
const web = http.createServer(webHandler(state));
await new Promise((resolve) => web.listen(0, "127.0.0.1", resolve));
state.webBase = `http://127.0.0.1:${web.address().port}`;

const adapter = connectNodeAdapter({
  routes: (router) => {
    for (const s of services) s.register(router, state, pb);
  },
});
// Session requests are tagged so that a script can drop their stream or connection.
let streams = 0;
const tls = process.argv[3] === "--tls"
  ? { cert: readFileSync(process.argv[4]), key: readFileSync(process.argv[5]), allowHTTP1: false }
  : null;
const onRequest = (req, res) => {
  state.arrived = { count: state.arrived.count + 1, path: req.url, at: new Date().toISOString() };
  if (req.url.endsWith("/Session")) {
    const id = String(++streams);
    state.rawStreams.set(id, req.stream);
    req.stream.once("close", () => state.rawStreams.delete(id));
    req.headers[sessionService.STREAM_HEADER] = id;
  }
  adapter(req, res);
};
const rpc = tls ? http2.createSecureServer(tls, onRequest) : http2.createServer(onRequest);
await new Promise((resolve) => rpc.listen(0, "127.0.0.1", resolve));

console.log(`PORT ${rpc.address().port} WEB ${web.address().port}`);
