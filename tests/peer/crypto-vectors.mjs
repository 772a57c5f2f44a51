// Computes the secure channel's primitives with node's own crypto, for the client's interop
// tests: X25519 agreement, the HKDF session key, frame MACs and AES-256-GCM credential blobs.
// Usage: node crypto-vectors.mjs <input.json>; the answer is JSON on standard output.
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { sessionKey, frameMac } from './secure-channel.mjs';

const hex = (s) => Buffer.from(s, 'hex');
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = {};

// The service's half of the key agreement against the client's public key.
const server = crypto.generateKeyPairSync('x25519');
const clientPub = crypto.createPublicKey({
  key: { kty: 'OKP', crv: 'X25519', x: hex(input.client_pub).toString('base64url') },
  format: 'jwk',
});
const shared = crypto.diffieHellman({ privateKey: server.privateKey, publicKey: clientPub });
out.server_pub = Buffer.from(server.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
out.shared = shared.toString('hex');
out.session_key = sessionKey(shared, hex(input.client_nonce), hex(input.server_nonce),
  input.session_id).toString('hex');

out.macs = input.mac_cases.map((c) =>
  frameMac(hex(c.key), hex(c.body), c.session_id, BigInt(c.seq), BigInt(c.ts), hex(c.nonce))
    .toString('hex'));

// Credential blobs: 0x01, 12-byte nonce, ciphertext, 16-byte tag.
const aesKey = hex(input.aes_key);
out.opened = input.aes_blobs.map((b) => {
  const blob = hex(b);
  try {
    if (blob.length < 29 || blob[0] !== 1) return null;
    const d = crypto.createDecipheriv('aes-256-gcm', aesKey, blob.subarray(1, 13));
    d.setAuthTag(blob.subarray(blob.length - 16));
    return Buffer.concat([d.update(blob.subarray(13, blob.length - 16)), d.final()]).toString('hex');
  } catch {
    return null;
  }
});
out.sealed = input.aes_plaintexts.map((p) => {
  const iv = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', aesKey, iv);
  const body = Buffer.concat([c.update(hex(p)), c.final()]);
  return Buffer.concat([Buffer.from([1]), iv, body, c.getAuthTag()]).toString('hex');
});

process.stdout.write(JSON.stringify(out));
