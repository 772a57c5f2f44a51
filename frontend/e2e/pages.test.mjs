// Accessibility scans (axe-core) of the pages in both languages and all four themes, against the
// real client in browser mode.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { openMain, signIn, startStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const THEMES = ['fenwyr-light', 'fenwyr-dark', 'fenwyr-obsidian', 'thornveil'];
const LOCALES = ['zh-CN', 'en-US'];

let stack;
let page;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
});

after(async () => {
  await stack?.stop();
});

async function look(theme, locale) {
  await stack.call(`${SVC}/appsettings.Service.SetThemeChoice`, theme);
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await page.reload();
  await page.waitForFunction(
    ([t, l]) => document.documentElement.dataset.theme === t && document.documentElement.lang === l,
    [theme, locale],
  );
}

// Serious and critical findings only, one line each.
async function axeFindings(where) {
  const result = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('the sign-in page has no serious accessibility findings in any language or theme', async () => {
  page = await openMain(stack);
  const findings = [];
  for (const locale of LOCALES) {
    for (const theme of THEMES) {
      await look(theme, locale);
      await page.getByTestId('sign-in-gate').getByRole('heading', { level: 1 }).waitFor();
      findings.push(...(await axeFindings(`sign-in ${locale} ${theme}`)));
    }
  }
  assert.deepEqual(findings, []);
});

test('home and settings have no serious accessibility findings in any language or theme', async () => {
  await signIn(stack, page);
  const findings = [];
  for (const locale of LOCALES) {
    for (const theme of THEMES) {
      await look(theme, locale);
      await page.getByTestId('welcome').waitFor();
      await page.getByTestId('announcements').waitFor();
      findings.push(...(await axeFindings(`home ${locale} ${theme}`)));
      await page.getByTestId('title-bar').getByRole('button', { name: locale === 'en-US' ? 'Settings' : '设置' }).click();
      await page.getByTestId('page-settings').waitFor();
      findings.push(...(await axeFindings(`settings ${locale} ${theme}`)));
    }
  }
  assert.deepEqual(findings, []);
});
