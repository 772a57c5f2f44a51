// The About section of the settings, by keyboard, against the real client in browser mode. The
// client under test is built without an update key, so its updater stays off; the fake service
// does not answer the update directive, so a check fails the way an unreachable service would.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openFromTitleBar, openMain, signIn, startStack } from './harness.mjs';

const UPDATER = 'fenwyr/internal/services/updatersvc.Service';

let stack;
let page;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  page = await openMain(stack);
  await signIn(stack, page);
});

after(async () => {
  await stack?.stop();
});

async function press(locator, key = 'Enter') {
  await locator.focus();
  await page.keyboard.press(key);
}

async function openAbout(words) {
  await openFromTitleBar(page, words.settings, 'page-settings');
  await press(page.getByTestId('settings-tab-about'));
  await page.getByTestId('about-section').waitFor();
  await page.getByRole('heading', { level: 1, name: words.tab }).waitFor();
}

test('the About section shows the version and state, checks, and saves its switches by keyboard', async () => {
  const status = await stack.call(`${UPDATER}.GetStatus`);
  assert.equal(status.state, 'disabled');
  await openAbout({ settings: 'Settings', tab: 'About' });
  await page.getByTestId('about-version').getByText(`Version ${status.currentVersion}`).waitFor();
  await page.locator('[data-testid=about-state][data-state=disabled]').waitFor();
  await page.getByText('Automatic updates are not set up in this build. You can still look for updates.').waitFor();

  // The check asks the service, which does not answer: the failure is a sentence, not a code.
  await press(page.getByRole('button', { name: 'Check for updates' }));
  await page.locator('[data-testid=about-state][data-state=error]').waitFor();
  await page.getByTestId('about-error').getByText('Looking for updates did not work. Check your connection and try again.').waitFor();
  assert.equal((await stack.call(`${UPDATER}.GetStatus`)).lastError, 'update_check_failed');

  const download = page.getByRole('switch', { name: 'Download automatically in the background' });
  const restart = page.getByRole('switch', { name: 'Restart when you are not using the app' });
  assert.equal(await download.isChecked(), true);
  assert.equal(await restart.isChecked(), true);
  await press(restart, 'Space');
  await page.getByRole('switch', { name: 'Restart when you are not using the app', checked: false }).waitFor();
  await page.getByRole('switch', { name: 'Restart when you are not using the app', disabled: false }).waitFor();
  assert.deepEqual(await stack.call(`${UPDATER}.GetSettings`), { autoDownload: true, autoRestartWhenIdle: false, skippedVersion: '' });
  await press(download, 'Space');
  await page.getByRole('switch', { name: 'Download automatically in the background', checked: false }).waitFor();
  await page.getByRole('switch', { name: 'Download automatically in the background', disabled: false }).waitFor();
  assert.deepEqual(await stack.call(`${UPDATER}.GetSettings`), { autoDownload: false, autoRestartWhenIdle: false, skippedVersion: '' });
});

test('the About section speaks Chinese', async () => {
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', 'zh-CN');
  await page.reload();
  await page.locator('main[data-route="home"]').waitFor();
  await openAbout({ settings: '设置', tab: '关于' });
  await page.getByTestId('about-error').getByText('检查更新失败。请检查网络连接后重试。').waitFor();
  await page.getByRole('button', { name: '检查更新' }).waitFor();
  await page.getByRole('switch', { name: '在后台自动下载', checked: false }).waitFor();
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', 'en-US');
});
