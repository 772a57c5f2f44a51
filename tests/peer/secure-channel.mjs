// The service's side of the session stream's security, written with node's crypto only.
import crypto from 'node:crypto';

// HKDF info prefix the service and the client share.
export const SESSION_KEY_LABEL = Buffer.from('fenwyr-session-v1:', 'utf8');

export function sessionKey(shared, clientNonce, serverNonce, sessionId) {
  const salt = Buffer.concat([clientNonce, serverNonce]);
  const info = Buffer.concat([SESSION_KEY_LABEL, Buffer.from(sessionId, 'utf8')]);
  return Buffer.from(crypto.hkdfSync('sha256', shared, salt, info, 32));
}

// HMAC-SHA-256 over body, session id, seq and ts (8 bytes little-endian each) and the nonce.
export function frameMac(key, body, sessionId, seq, ts, nonce) {
  const le = Buffer.alloc(16);
  le.writeBigUInt64LE(BigInt.asUintN(64, seq), 0);
  le.writeBigInt64LE(BigInt.asIntN(64, ts), 8);
  return crypto.createHmac('sha256', key)
    .update(body).update(Buffer.from(sessionId, 'utf8')).update(le).update(nonce)
    .digest();
}

function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(raw).toString('base64url') },
    format: 'jwk',
  });
}

// The service's half of the key agreement for a client's 32-byte X25519 key and nonce: its own
// public key and nonce for the answer, and the session key both sides then hold.
export function serverKeyAgreement(clientPub, clientNonce, sessionId) {
  const pair = crypto.generateKeyPairSync('x25519');
  const shared = crypto.diffieHellman({
    privateKey: pair.privateKey,
    publicKey: publicKeyFromRaw(clientPub),
  });
  const serverNonce = crypto.randomBytes(16);
  return {
    serverPub: Buffer.from(pair.publicKey.export({ format: 'jwk' }).x, 'base64url'),
    serverNonce,
    key: sessionKey(shared, Buffer.from(clientNonce), serverNonce, sessionId),
  };
}
