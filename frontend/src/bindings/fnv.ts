// 32-bit FNV-1a over the UTF-8 bytes of a bound method's full name; the shell keys its
// method table the same way.
export function fnv1a32(text: string): number {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

export function methodName(pkgPath: string, type: string, method: string): string {
  return `${pkgPath}.${type}.${method}`;
}
