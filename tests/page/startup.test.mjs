// Start-up restore, the start-at-login switch, the site link and the sign-out button.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { SESSION, startBrowser, test, view } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

describe('start-up', () => {
  const signedOutCases = [
    ['nothing stored', null],
    ['a record without token', { did: 7, want_listen: true }],
    ['an empty token', { token: '', did: 7, want_listen: true }],
    ['device number 0', { token: 'tok-1', did: 0, want_listen: true }],
    ['not a record', 'tok-1'],
  ];
  for (const [name, stored] of signedOutCases) {
    test(`${name}: starts signed out and leaves the store alone`, async () => {
      const { page, host, close } = await browser.open({ rules: { load_session: { value: stored } } });
      const v = await view(page);
      assert.equal(v.signedOut, true);
      assert.equal(v.signedIn, false);
      assert.equal(v.logout, false);
      assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
      assert.deepEqual(await host.calls('save_session'), []);
      assert.deepEqual(await host.calls('api'), []);
      await close();
    });
  }

  test('a session without want_listen starts signed in and paused', async () => {
    const { page, host, close } = await browser.open({
      rules: { load_session: { value: { token: 'tok-1', did: 7 } }, autostart_enabled: { value: true } },
    });
    const v = await view(page);
    assert.equal(v.signedIn, true);
    assert.equal(v.signedOut, false);
    assert.equal(v.logout, true);
    assert.equal(v.autostart, true);
    assert.equal(v.stateTitle, '已暂停');
    assert.equal(v.status, '点击「开始接收」后即可用手机翻页');
    assert.equal(v.stateClass, 'state');
    assert.equal(v.listen, '开始接收');
    assert.deepEqual(await host.lastTray(), { text: '已暂停', loggedIn: true, listening: false });
    assert.deepEqual(await host.calls('input_backend'), []);
    // The rows are filled by one heartbeat under the restored session.
    const heartbeat = await host.reply('/device/heartbeat', { device_name: '会议室电脑', user: { tel: '', name: '小周' } });
    assert.deepEqual(heartbeat.args, { path: '/device/heartbeat', body: { did: 7 }, token: 'tok-1' });
    await host.waitFor(async () => (await view(page)).infoDevice === '会议室电脑', 'the device row');
    assert.equal((await view(page)).infoAccount, '小周');
    await close();
  });

  test('a session with want_listen true resumes receiving with last_id 0', async () => {
    const { page, host, close } = await browser.open({ rules: { load_session: { value: SESSION } } });
    await host.waitFor(async () => (await view(page)).stateTitle === '正在接收', 'receiving');
    assert.deepEqual((await host.calls('input_permission')).map((c) => c.args), [{ prompt: true }]);
    // One heartbeat for the rows and one from the loop go out together.
    await host.waitFor(async () => (await host.pendingCalls('api', '/device/heartbeat')).length === 2, 'two heartbeats');
    await host.reply('/device/heartbeat', {});
    await host.reply('/device/heartbeat', {});
    const poll = await host.next('api', '/command/poll');
    assert.deepEqual(poll.args, { path: '/command/poll', body: { did: 7, last_id: 0 }, token: 'tok-1' });
    assert.deepEqual(await host.calls('save_session'), []);
    await close();
  });

  test('subscribes to both host events at load', async () => {
    const { page, close } = await browser.open();
    const counts = await page.evaluate(() =>
      [window.__stub.listenerCount('tray-toggle-listen'), window.__stub.listenerCount('hidden-to-tray')]);
    assert.deepEqual(counts, [1, 1]);
    await close();
  });
});

describe('start-at-login switch', () => {
  const cases = [
    ['follows the answer', { value: true }, true],
    ['shows off when the login item stayed off', { value: false }, false],
    ['goes back when the change is refused', { error: 'permission denied' }, false],
  ];
  for (const [name, outcome, expected] of cases) {
    test(name, async () => {
      const { page, host, close } = await browser.open();
      await page.click('.switch');
      const call = await host.next('set_autostart');
      assert.deepEqual(call.args, { enabled: true });
      await page.evaluate(([id, outcome]) => window.__stub.answer(id, outcome), [call.id, outcome]);
      await host.waitFor(async () => (await view(page)).autostart === expected, `the switch at ${expected}`);
      await host.settle();
      assert.equal((await view(page)).autostart, expected);
      await close();
    });
  }
});

describe('links and buttons', () => {
  test('the site link opens the site through the host and stays on the page', async () => {
    const { page, host, close } = await browser.open();
    const before = page.url();
    await page.click('#site');
    await host.waitFor(async () => (await host.calls('open_site')).length === 1, 'open_site');
    assert.equal(page.url(), before);
    await close();
  });

  test('sign-out is local first and sends the previous token even when the service is down', async () => {
    const { page, host, close } = await browser.open({
      rules: { load_session: { value: { token: 'tok-9', did: 3 } } },
    });
    await host.reply('/device/heartbeat', {});
    await page.click('#logout');
    const v = await view(page);
    assert.equal(v.signedOut, true);
    assert.equal(v.logout, false);
    assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
    assert.deepEqual((await host.calls('save_session')).map((c) => c.args), [{ session: null }]);
    const logout = await host.failApi('/auth/logout', 'NETWORK:无法连接服务器，正在重试…');
    assert.deepEqual(logout.args, { path: '/auth/logout', body: {}, token: 'tok-9' });
    await host.settle();
    assert.equal((await view(page)).signedOut, true);
    // A later call without a credential goes out with the empty token.
    await page.evaluate(() => { api('/device/heartbeat', { did: 0 }).catch(() => {}); });
    assert.equal((await host.next('api', '/device/heartbeat')).args.token, '');
    await close();
  });
});
