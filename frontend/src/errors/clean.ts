// Turns whatever a rejected call or a thrown value carries into the text a page may show.
export function cleanErrorText(text: string): string {
  let t = text.trim();
  if (t === 'Error') return '';
  if (t.startsWith('Error:')) t = t.slice('Error:'.length).trim();
  if (t.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(t);
      if (parsed && typeof parsed === 'object') {
        const message = (parsed as Record<string, unknown>).message;
        if (typeof message === 'string') return message.trim();
      }
    } catch {
      /* not JSON: keep the text */
    }
  }
  return t;
}

export function errorText(err: unknown): string {
  if (err == null) return '';
  if (typeof err === 'string') return cleanErrorText(err);
  if (err instanceof Error) return cleanErrorText(err.message);
  if (typeof err === 'object') {
    const rec = err as Record<string, unknown>;
    for (const key of ['message', 'error', 'detail']) {
      if (typeof rec[key] === 'string') return cleanErrorText(rec[key] as string);
    }
    return '';
  }
  return cleanErrorText(String(err));
}
