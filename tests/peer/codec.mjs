// Decodes and re-encodes messages with the npm Protocol Buffers run time, for the C++ tests.
// Usage: node codec.mjs <folder of the generated *_pb.js>
// Reads one JSON case per line from stdin: {"type": "fenwyr.v1.X", "hex": "..."}; writes one
// answer per line: {"hex": "<re-encoded>", "set": ["<field names present>"]} or {"error": "..."}.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { createRegistry, fromBinary, toBinary } from "@bufbuild/protobuf";
import { reflect } from "@bufbuild/protobuf/reflect";

const genDir = join(process.argv[2], "fenwyr", "v1");
const files = [];
for (const name of readdirSync(genDir).filter((n) => n.endsWith("_pb.js")).sort()) {
  const mod = await import(pathToFileURL(join(genDir, name)).href);
  for (const value of Object.values(mod)) {
    if (value && value.kind === "file") files.push(value);
  }
}
const registry = createRegistry(...files);

const out = [];
for (const line of readFileSync(0, "utf8").split("\n")) {
  if (line.trim() === "") continue;
  const c = JSON.parse(line);
  try {
    const schema = registry.getMessage(c.type);
    if (!schema) throw new Error(`unknown message type ${c.type}`);
    const msg = fromBinary(schema, Buffer.from(c.hex, "hex"));
    const r = reflect(schema, msg);
    const set = r.fields.filter((f) => r.isSet(f)).map((f) => f.name);
    out.push(JSON.stringify({ hex: Buffer.from(toBinary(schema, msg)).toString("hex"), set }));
  } catch (e) {
    out.push(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
}
process.stdout.write(out.join("\n") + "\n");
