// server-everything's streamable HTTP server on a free port of 127.0.0.1, printing "PORT <n>" once
// it listens (the server itself prints only the port it was asked for).
import http from "node:http";

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  this.once("listening", () => console.log(`PORT ${this.address().port}`));
  if (typeof args[0] === "number" || typeof args[0] === "string") args.splice(1, 0, "127.0.0.1");
  return listen.apply(this, args);
};
process.env.PORT = "0";
await import("@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js");
