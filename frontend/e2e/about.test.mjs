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

test('the About section of a build without an update key says so once, checks, and offers no switch that does nothing', async () => {
  const status = await stack.call(`${UPDATER}.GetStatus`);
  assert.equal(status.state, 'disabled');
  await openAbout({ settings: 'Settings', tab: 'About' });
  await page.getByTestId('about-version').getByText(`Version ${status.currentVersion}`).waitFor();
  await page.locator('[data-testid=about-state][data-state=disabled]').waitFor();
  const noKey = 'This build of Fenwyr does not update itself: get new versions where you got this one. You can still look here for a new version.';
  await page.getByTestId('about-state').getByText(noKey, { exact: true }).waitFor();

  // The check asks the service, which does not answer: one sentence says why, and no toast.
  await press(page.getByRole('button', { name: 'Check for updates' }));
  await page.locator('[data-testid=about-state][data-state=error]').waitFor();
  const state = page.getByTestId('about-state');
  await state.getByTestId('about-error').getByText('Looking for updates did not work: the service this client uses does not tell of new versions.', { exact: true }).waitFor();
  assert.equal((await stack.call(`${UPDATER}.GetStatus`)).lastError, 'update_check_failed');
  assert.equal(await state.getByText(noKey, { exact: true }).count(), 1);
  assert.equal(await state.getByText('This build of Fenwyr does not update itself.', { exact: true }).count(), 0);
  assert.equal(await state.getByText('The last update step did not work.').count(), 0);
  assert.equal(await page.getByTestId('notice').count(), 0);

  // Nothing downloads or restarts by itself in such a build: the switches are off and disabled.
  await page.getByTestId('about-no-automatic').waitFor();
  for (const name of ['Download automatically in the background', 'Restart when you are not using the app']) {
    const sw = page.getByRole('switch', { name });
    assert.equal(await sw.isChecked(), false);
    assert.equal(await sw.isDisabled(), true);
  }
});

test('the About section speaks Chinese', async () => {
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', 'zh-CN');
  await page.reload();
  await page.locator('main[data-route="home"]').waitFor();
  await openAbout({ settings: '设置', tab: '关于' });
  // After a reload only the status is left: the failure as the status tells it.
  await page.getByTestId('about-error').getByText('检查更新失败。请检查网络连接后重试。').waitFor();
  await page.getByTestId('about-no-key').getByText('此版本的 Fenwyr 不会自行更新：请从获取本版本的地方获取新版本。你仍可以在这里查看是否有新版本。').waitFor();
  await page.getByRole('button', { name: '检查更新' }).click();
  await page.getByTestId('about-error').getByText('检查更新失败：此客户端使用的服务不提供新版本信息。', { exact: true }).waitFor();
  assert.equal(await page.getByTestId('notice').count(), 0);
  await page.getByRole('switch', { name: '在后台自动下载', checked: false, disabled: true }).waitFor();
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', 'en-US');
});

test('from the end of a section one Tab and Enter lead back to the list of sections', async () => {
  await page.reload();
  await page.locator('main[data-route="home"]').waitFor();
  await openAbout({ settings: 'Settings', tab: 'About' });
  const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
  // The section's last control, then one Tab.
  await page.getByRole('button', { name: 'Check for updates' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(page.getByRole('button', { name: 'Back to the list of settings sections' })), true);
  await page.keyboard.press('Enter');
  assert.equal(await focused(page.getByTestId('settings-tab-about')), true);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page.getByTestId('settings-tab-hooks')), true);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'Hooks' }).waitFor();
});
