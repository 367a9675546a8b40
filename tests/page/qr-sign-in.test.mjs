// The QR sign-in overlay: attempt, countdown, polling, registration, failures, closing.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { START, startBrowser, test, view } from './harness.mjs';

const SYSTEM = { hostname: 'Mac-Studio', os: 'macos', version: '2.0.0', autostarted: false };
const MACHINE = '0123456789abcdef0123456789abcdef';
const DEVICE = { machine_id: MACHINE, hostname: 'Mac-Studio', os: 'macos', app_version: '2.0.0' };
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><path d="M0 0h2v2H0z" fill="#000"/><title>码 #1</title></svg>';
const HINT = '用微信「扫一扫」，或在小程序首页点「扫码绑定电脑」';
const PREPARING = '正在生成二维码…';

// "YYYY-MM-DD hh:mm:ss" in UTC+8, `seconds` after the fake clock's start.
function expireAt(seconds) {
  return new Date(START + seconds * 1000 + 8 * 3600 * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

function ticket(seconds = 300) {
  return {
    qr_content: `https://api.quorvane.example/q/${'ab'.repeat(16)}`,
    expire_at: expireAt(seconds),
    ticket: 'tk-1',
    device_secret: 'sec-1',
  };
}

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

async function signedOut(rules = {}) {
  const opened = await browser.open({ rules });
  const clock = (ms) => opened.page.clock.runFor(ms);
  return { ...opened, clock };
}

// Clicks the login button and answers everything up to the shown code.
async function showCode({ page, host }, qrTicket = ticket()) {
  await page.click('#login');
  await host.answer('system_info', SYSTEM);
  await host.answer('device_id', MACHINE);
  await host.reply('/auth/qr/create', qrTicket);
  await host.answer('login_qr_svg', SVG);
  await host.waitFor(async () => (await view(page)).qrSrc !== null, 'the code image');
}

// The next poll, after the 2000 ms pause.
async function nextPoll({ host, clock }) {
  await clock(2000);
  return host.next('api', '/auth/qr/poll');
}

async function noRequestFor({ host, clock }, ms) {
  const before = (await host.calls('api')).length;
  await clock(ms);
  await host.settle();
  assert.equal((await host.calls('api')).length, before);
}

describe('a sign-in attempt', () => {
  test('from the code to receiving', async () => {
    const o = await signedOut({ save_session: null });
    const { page, host } = o;
    await page.click('#login');
    let v = await view(page);
    assert.equal(v.login, 'disabled');
    assert.equal(v.qrLayer, true);
    assert.equal(v.qrMask, false);
    assert.equal(v.qrSrc, null);
    assert.equal(v.qrHint, HINT);
    assert.equal(v.qrCountdown, PREPARING);

    await host.answer('system_info', { ...SYSTEM, hostname: '' });
    await host.answer('device_id', MACHINE);
    const create = await host.reply('/auth/qr/create', ticket(300));
    assert.deepEqual(create.args, { path: '/auth/qr/create', body: { ...DEVICE, hostname: '我的电脑' }, token: '' });
    const render = await host.answer('login_qr_svg', SVG);
    assert.deepEqual(render.args, { content: ticket().qr_content });
    await host.waitFor(async () => (await view(page)).qrSrc !== null, 'the code image');
    v = await view(page);
    assert.equal(v.qrSrc, 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(SVG));
    assert.equal(v.qrCountdown, '二维码 5:00 后失效');
    await o.clock(1000);
    assert.equal((await view(page)).qrCountdown, '二维码 4:59 后失效');

    await o.clock(999);
    await host.settle();
    assert.deepEqual(await host.calls('api', '/auth/qr/poll'), [], 'the first poll comes after 2000 ms');
    await o.clock(1);
    const poll = await host.next('api', '/auth/qr/poll');
    assert.deepEqual(poll.args, { path: '/auth/qr/poll', body: { ticket: 'tk-1', device_secret: 'sec-1' }, token: '' });
    await host.resolve(poll, { code: 200, data: { state: 'pending' } });
    await host.resolve(await nextPoll(o), { code: 200, data: { state: 'confirmed', token: 'tok-new' } });

    const register = await host.next('api', '/device/register');
    assert.equal((await view(page)).qrHint, '已确认，正在登录…');
    assert.deepEqual(register.args, { path: '/device/register', body: { ...DEVICE, hostname: '我的电脑' }, token: 'tok-new' });
    await host.resolve(register, { code: 200, data: { did: 42 } });
    const save = await host.next('save_session');
    assert.deepEqual(save.args, { session: { token: 'tok-new', did: 42, want_listen: true } });
    await host.settle();
    assert.equal((await view(page)).qrLayer, true, 'nothing changes before the session is saved');
    await host.resolve(save, null);

    await host.waitFor(async () => (await view(page)).signedIn, 'the signed-in view');
    v = await view(page);
    assert.equal(v.qrLayer, false);
    assert.equal(v.login, 'enabled');
    assert.equal(v.logout, true);
    await host.waitFor(async () => (await view(page)).stateTitle === '正在接收', 'receiving');
    await host.reply('/device/heartbeat', {});
    await host.reply('/device/heartbeat', {});
    const firstPoll = await host.next('api', '/command/poll');
    assert.deepEqual(firstPoll.args, { path: '/command/poll', body: { did: 42, last_id: 0 }, token: 'tok-new' });
    await o.clock(10000);
    await host.settle();
    assert.equal((await host.calls('api', '/auth/qr/poll')).length, 2, 'polling stopped');
    await o.close();
  });

  const rounding = [
    [0, 300, '二维码 5:00 后失效'],
    [600, 60, '二维码 0:59 后失效'],
    [500, 60, '二维码 1:00 后失效'],
  ];
  for (const [elapsedMs, validSeconds, shown] of rounding) {
    test(`countdown with ${validSeconds * 1000 - elapsedMs} ms left shows ${shown}`, async () => {
      const o = await signedOut();
      await o.clock(elapsedMs);
      await showCode(o, ticket(validSeconds));
      assert.equal((await view(o.page)).qrCountdown, shown);
      await o.close();
    });
  }

  test('an expire_at already past masks the code at once; a later confirmation still signs in', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o, ticket(-10));
    let v = await view(page);
    assert.equal(v.qrMask, true);
    assert.equal(v.qrMaskText, '二维码已失效');
    assert.equal(v.qrCountdown, '');
    await host.resolve(await nextPoll(o), { code: 200, data: { state: 'confirmed', token: 'tok-late' } });
    await host.reply('/device/register', { did: 9 });
    await host.waitFor(async () => (await view(page)).signedIn, 'the signed-in view');
    v = await view(page);
    assert.equal(v.qrLayer, false);
    await o.close();
  });

  test('the countdown reaching zero masks the code; a confirmation after it still signs in', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o, ticket(3));
    await o.clock(1000);
    assert.equal((await view(page)).qrCountdown, '二维码 0:02 后失效');
    await o.clock(1000);
    await host.reply('/auth/qr/poll', { state: 'pending' });
    await o.clock(1000);
    let v = await view(page);
    assert.equal(v.qrMask, true);
    assert.equal(v.qrMaskText, '二维码已失效');
    assert.equal(v.qrCountdown, '');
    await o.clock(1000);
    assert.equal((await view(page)).qrCountdown, '', 'the countdown stays stopped');
    await host.reply('/auth/qr/poll', { state: 'confirmed', token: 'tok-late' });
    await host.reply('/device/register', { did: 9 });
    await host.waitFor(async () => (await view(page)).signedIn, 'the signed-in view');
    v = await view(page);
    assert.equal(v.qrLayer, false);
    assert.equal(v.login, 'enabled');
    await o.close();
  });

  test('a state other than pending and confirmed ends polling', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o);
    await host.resolve(await nextPoll(o), { code: 200, data: { state: 'expired' } });
    await host.waitFor(async () => (await view(page)).qrMask, 'the mask');
    assert.equal((await view(page)).qrMaskText, '二维码已失效');
    assert.equal((await view(page)).qrCountdown, '');
    await noRequestFor(o, 20000);
    await o.close();
  });

  test('a network error while polling is passed over', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o);
    await host.reject(await nextPoll(o), 'NETWORK:无法连接服务器，正在重试…');
    await host.settle();
    assert.equal((await view(page)).qrMask, false);
    await nextPoll(o);
    await o.close();
  });
});

describe('a failed attempt shows why on the mask and stops', () => {
  const netText = 'NETWORK:无法连接服务器，正在重试…';
  const cases = [
    ['create: connection failure', { create: { error: netText } }, '无法连接服务器，正在重试…'],
    ['create: service message', { create: { value: { code: 500, msg: '服务繁忙' } } }, '服务繁忙'],
    ['create: code 401 without message', { create: { value: { code: 401, msg: '' } } }, '登录失败'],
    ['device_id refused', { deviceId: { error: 'disk full' } }, '登录失败'],
    ['code not drawable', { svg: { error: '二维码内容无效' } }, '登录失败'],
    ['poll: service error', { poll: { value: { code: 401, msg: '票据无效' } } }, '票据无效'],
    ['poll: host rejection', { poll: { error: '不支持的客户端请求' } }, '不支持的客户端请求'],
    ['register: connection failure', { register: { error: netText } }, '无法连接服务器，正在重试…'],
    ['register: service message', { register: { value: { code: 403, msg: '设备数量已达上限' } } }, '设备数量已达上限'],
    ['save refused', { save: { error: 'keyring locked' } }, '登录失败'],
  ];
  const ok = (data) => ({ value: { code: 200, msg: '', data } });

  for (const [name, failAt, shown] of cases) {
    test(name, async () => {
      const o = await signedOut({ save_session: null });
      const { page, host } = o;
      const step = async (command, path, outcome) => {
        const call = await host.next(command, path);
        await page.evaluate(([id, outcome]) => window.__stub.answer(id, outcome), [call.id, outcome]);
      };
      await page.click('#login');
      await step('system_info', undefined, { value: SYSTEM });
      await step('device_id', undefined, failAt.deviceId || { value: MACHINE });
      if (!failAt.deviceId) {
        await step('api', '/auth/qr/create', failAt.create || ok(ticket()));
        if (!failAt.create) {
          await step('login_qr_svg', undefined, failAt.svg || { value: SVG });
          if (!failAt.svg) {
            await o.clock(2000);
            await step('api', '/auth/qr/poll', failAt.poll || ok({ state: 'confirmed', token: 'tok-new' }));
            if (!failAt.poll) {
              await step('api', '/device/register', failAt.register || ok({ did: 5 }));
              if (!failAt.register) await step('save_session', undefined, failAt.save);
            }
          }
        }
      }
      await host.waitFor(async () => (await view(page)).qrMask, 'the mask');
      const v = await view(page);
      assert.equal(v.qrMaskText, shown);
      assert.equal(v.qrCountdown, '');
      assert.equal(v.qrLayer, true);
      assert.equal(v.signedOut, true, 'the view is not switched');
      assert.deepEqual(await host.calls('input_backend'), [], 'receiving does not start');
      await noRequestFor(o, 20000);
      await o.close();
    });
  }

  test('the QR calls send no token, even while the page holds one', async () => {
    // A refused save leaves the confirmed token in the page, behind the mask.
    const o = await signedOut({ save_session: { error: 'keyring locked' } });
    const { page, host } = o;
    await showCode(o);
    await host.resolve(await nextPoll(o), { code: 200, data: { state: 'confirmed', token: 'tok-new' } });
    await host.reply('/device/register', { did: 5 });
    await host.waitFor(async () => (await view(page)).qrMask, 'the mask');
    await page.click('#qrRefresh');
    const create = await host.reply('/auth/qr/create', ticket());
    await host.answer('login_qr_svg', SVG);
    const poll = await nextPoll(o);
    assert.deepEqual([create.args.token, poll.args.token], ['', '']);
    await o.close();
  });

  test('refreshing after a failure starts a new attempt and asks for the device again', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await page.click('#login');
    await host.answer('system_info', SYSTEM);
    await host.fail('device_id', 'disk full');
    await host.waitFor(async () => (await view(page)).qrMask, 'the mask');
    await page.click('#qrRefresh');
    const v = await view(page);
    assert.equal(v.qrMask, false);
    assert.equal(v.qrCountdown, PREPARING);
    await host.answer('system_info', SYSTEM);
    await host.answer('device_id', MACHINE);
    assert.deepEqual((await host.next('api', '/auth/qr/create')).args.body, DEVICE);
    await o.close();
  });
});

describe('closing the overlay', () => {
  const ways = [
    ['the close button', async (page) => page.click('#qrClose')],
    ['a click on the backdrop', async (page) => page.mouse.click(10, 10)],
    ['the Escape key', async (page) => page.keyboard.press('Escape')],
    ['the window going to the tray', async (page, host) => host.emit('hidden-to-tray')],
  ];
  for (const [name, close] of ways) {
    test(`${name} ends the attempt; a poll answer after it is dropped`, async () => {
      const o = await signedOut();
      const { page, host } = o;
      await showCode(o);
      const poll = await nextPoll(o);
      await close(page, host);
      let v = await view(page);
      assert.equal(v.qrLayer, false);
      assert.equal(v.login, 'enabled');
      assert.equal(v.signedOut, true);
      await host.resolve(poll, { code: 200, data: { state: 'expired' } });
      await host.settle();
      v = await view(page);
      assert.equal(v.qrMask, false, 'the late answer is not shown');
      await noRequestFor(o, 20000);
      await o.close();
    });
  }

  test('a click inside the dialog keeps it open; Escape with it closed does nothing', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o);
    await page.click('#qrTitle');
    await page.click('#qrHint');
    assert.equal((await view(page)).qrLayer, true);
    await page.click('#qrClose');
    // Every change to the document from here on is recorded.
    await page.evaluate(() => {
      window.changes = [];
      new MutationObserver((records) => window.changes.push(...records.map((r) =>
        `${r.type} ${r.target.id || r.target.nodeName} ${r.attributeName || ''}`)))
        .observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    await page.keyboard.press('Escape');
    assert.equal((await view(page)).qrLayer, false);
    await host.settle();
    assert.equal((await view(page)).login, 'enabled');
    assert.deepEqual(await page.evaluate(() => window.changes), []);
    await o.close();
  });

  test('closing after the confirmation still completes the sign-in', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o);
    await host.resolve(await nextPoll(o), { code: 200, data: { state: 'confirmed', token: 'tok-new' } });
    const register = await host.next('api', '/device/register');
    assert.equal((await view(page)).qrHint, '已确认，正在登录…');
    await page.click('#qrClose');
    await host.resolve(register, { code: 200, data: { did: 8 } });
    await host.waitFor(async () => (await view(page)).stateTitle === '正在接收', 'receiving');
    const v = await view(page);
    assert.equal(v.signedIn, true);
    assert.equal(v.qrLayer, false);
    assert.equal(v.login, 'enabled');
    assert.deepEqual((await host.calls('save_session')).map((c) => c.args),
      [{ session: { token: 'tok-new', did: 8, want_listen: true } }]);
    await o.close();
  });

  test('a second attempt reuses the device description', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await showCode(o);
    await page.click('#qrClose');
    await page.click('#login');
    const create = await host.next('api', '/auth/qr/create');
    assert.deepEqual(create.args.body, DEVICE);
    assert.equal((await host.calls('system_info')).length, 1);
    assert.equal((await host.calls('device_id')).length, 1);
    const v = await view(page);
    assert.equal(v.qrSrc, null, 'the old code is gone');
    assert.equal(v.qrCountdown, PREPARING);
    assert.equal(v.qrMask, false);
    await o.close();
  });

  test('closing while the code is drawn leaves no countdown behind', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await page.click('#login');
    await host.answer('system_info', SYSTEM);
    await host.answer('device_id', MACHINE);
    await host.reply('/auth/qr/create', ticket(3));
    const render = await host.next('login_qr_svg');
    await page.click('#qrClose');
    await host.resolve(render, SVG);
    await host.settle();
    assert.equal((await view(page)).qrSrc, null);

    // A new attempt waiting for its code: nothing of the old one ticks on.
    await page.click('#login');
    await host.next('api', '/auth/qr/create');
    await o.clock(5000);
    const v = await view(page);
    assert.equal(v.qrCountdown, PREPARING);
    assert.equal(v.qrMask, false);
    assert.equal(v.qrSrc, null);
    await o.close();
  });

  test('closing while the create request is under way drops its answer', async () => {
    const o = await signedOut();
    const { page, host } = o;
    await page.click('#login');
    await host.answer('system_info', SYSTEM);
    await host.answer('device_id', MACHINE);
    const create = await host.next('api', '/auth/qr/create');
    await page.keyboard.press('Escape');
    await host.resolve(create, { code: 200, data: ticket() });
    await host.settle();
    assert.deepEqual(await host.calls('login_qr_svg'), []);
    await noRequestFor(o, 20000);
    await o.close();
  });
});
