import { method } from './call';
import { asRecord, list, num, text } from './normalize';
import type { Locale } from '../i18n/translate';

const call = method('accountsvc', 'Service');

export interface DiagnosisTemplate {
  id: string;
  titleZh: string;
  titleEn: string;
  descriptionZh: string;
  descriptionEn: string;
  promptZh: string;
  promptEn: string;
  tools: string[];
  sortOrder: number;
}

export const TEMPLATE_LIMITS = { id: 128, title: 120, description: 500, prompt: 20000, tools: 32, tool: 80, count: 100 };
export const TEMPLATE_CACHE_MS = 300_000;

// Limits count characters, not UTF-16 units.
function cut(v: unknown, max: number): string {
  return Array.from(text(v).trim()).slice(0, max).join('');
}

export function normalizeTemplates(raw: unknown): DiagnosisTemplate[] {
  const seen = new Set<string>();
  const out: DiagnosisTemplate[] = [];
  for (const item of list(raw, asRecord)) {
    const tools = [...new Set(list(item.tools, (x) => cut(x, TEMPLATE_LIMITS.tool)).filter(Boolean))].slice(
      0,
      TEMPLATE_LIMITS.tools,
    );
    const t: DiagnosisTemplate = {
      id: cut(item.id, TEMPLATE_LIMITS.id),
      titleZh: cut(item.title_zh, TEMPLATE_LIMITS.title),
      titleEn: cut(item.title_en, TEMPLATE_LIMITS.title),
      descriptionZh: cut(item.description_zh, TEMPLATE_LIMITS.description),
      descriptionEn: cut(item.description_en, TEMPLATE_LIMITS.description),
      promptZh: cut(item.prompt_zh, TEMPLATE_LIMITS.prompt),
      promptEn: cut(item.prompt_en, TEMPLATE_LIMITS.prompt),
      tools,
      sortOrder: num(item.sort_order),
    };
    if (!t.id || seen.has(t.id) || !(t.titleZh || t.titleEn) || !(t.promptZh || t.promptEn)) continue;
    seen.add(t.id);
    out.push(t);
    if (out.length === TEMPLATE_LIMITS.count) break;
  }
  return out;
}

export interface LocalizedTemplate {
  id: string;
  title: string;
  description: string;
  prompt: string;
  tools: string[];
}

// The interface's language first, the other one when a text is empty.
export function localizeTemplate(t: DiagnosisTemplate, locale: Locale): LocalizedTemplate {
  const pick = (zh: string, en: string) => (locale === 'zh-CN' ? zh || en : en || zh);
  return {
    id: t.id,
    title: pick(t.titleZh, t.titleEn),
    description: pick(t.descriptionZh, t.descriptionEn),
    prompt: pick(t.promptZh, t.promptEn),
    tools: t.tools,
  };
}

let cache: { at: number; templates: DiagnosisTemplate[] } | null = null;

export async function listDiagnosisTemplates(options: { reload?: boolean; now?: () => number } = {}) {
  const now = options.now ?? Date.now;
  if (!options.reload && cache && now() - cache.at < TEMPLATE_CACHE_MS) return cache.templates;
  const templates = normalizeTemplates(await call('ListDiagnosisTemplates'));
  cache = { at: now(), templates };
  return templates;
}

export function dropTemplateCache(): void {
  cache = null;
}
