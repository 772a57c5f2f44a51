// Serves every method of every service of the fenwyr.v1 schema from the npm Connect run time, so
// the C++ client stubs can show that each reaches its own procedure.
// Usage: node schema-services.mjs <gen/es folder>
// Listens on 127.0.0.1 (HTTP/2 without TLS) on a free port and prints "PORT <n>" once it serves.
// Each unary method answers an empty response message with the response headers
//   x-procedure      the path it was reached on
//   x-request-type   the message type its request decoded as
//   x-authorization  the request's Authorization header, when it had one
// The bidirectional Session answers each client frame with a text frame naming the frame's body.
import http2 from "node:http2";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { create } from "@bufbuild/protobuf";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const genDir = join(process.argv[2], "fenwyr", "v1");
const services = [];
for (const name of readdirSync(genDir).filter((n) => n.endsWith("_pb.js")).sort()) {
  const mod = await import(pathToFileURL(join(genDir, name)).href);
  for (const value of Object.values(mod)) {
    if (value && value.kind === "file") services.push(...value.services);
  }
}

function implement(service) {
  const impl = {};
  for (const method of service.methods) {
    const path = `/${service.typeName}/${method.name}`;
    if (method.methodKind === "unary") {
      impl[method.localName] = (req, ctx) => {
        ctx.responseHeader.set("x-procedure", path);
        ctx.responseHeader.set("x-request-type", req.$typeName);
        const auth = ctx.requestHeader.get("authorization");
        if (auth !== null) ctx.responseHeader.set("x-authorization", auth);
        return create(method.output);
      };
    } else if (method.methodKind === "bidi_streaming") {
      impl[method.localName] = async function* (requests, ctx) {
        ctx.responseHeader.set("x-procedure", path);
        for await (const frame of requests) {
          yield create(method.output, {
            body: { case: "text", value: { content: `${path} ${frame.body.case}` } },
          });
        }
      };
    }
  }
  return impl;
}

const handler = connectNodeAdapter({
  routes: (router) => {
    for (const service of services) router.service(service, implement(service));
  },
});
const server = http2.createServer({}, handler);
server.listen(0, "127.0.0.1", () => {
  console.log(`PORT ${server.address().port}`);
});
