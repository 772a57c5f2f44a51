// Numbers of the session as the information panel shows them.

// "12,000 of 200,000 tokens (6%) · Normal", in the user's language.
export function contextLine(
  t: (key: string, params?: Record<string, unknown>) => string,
  locale: string,
  c: { used: number; max: number; pct: number; level: string },
): string {
  const n = new Intl.NumberFormat(locale);
  const pct = c.pct > 0 ? c.pct : c.max > 0 ? (c.used / c.max) * 100 : 0;
  const usage = c.max > 0 ? t('diagnosis.info.contextOf', { used: n.format(c.used), max: n.format(c.max), pct: Math.round(pct) }) : t('diagnosis.info.contextUsed', { used: n.format(c.used) });
  return c.level === 'UNSPECIFIED' ? usage : `${usage} · ${t(`diagnosis.info.contextLevels.${c.level}`)}`;
}
