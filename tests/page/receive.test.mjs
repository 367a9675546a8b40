// The receive loop: heartbeat, command poll, key presses, back-off, stops and toggles.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { SESSION, startBrowser, test, view } from './harness.mjs';

const HINT = '请在 系统设置 → 隐私与安全性 → 辅助功能 中打开「Quorvane」，然后点「开始接收」。';
const RECEIVING = { stateTitle: '正在接收', status: '可以收起窗口，接收端会留在托盘继续运行', stateClass: 'state on' };
const RECONNECTING = { stateTitle: '网络已断开', status: '正在自动重连…', stateClass: 'state warn' };
const RECONNECTED = { stateTitle: '正在接收', status: '已重新连接', stateClass: 'state on' };
const PAUSED = { stateTitle: '已暂停', status: '手机发来的翻页指令不会生效', stateClass: 'state' };
const NO_PERMISSION = { stateTitle: '缺少辅助功能权限', status: HINT, stateClass: 'state bad' };
const cannotPress = (status) => ({ stateTitle: '无法模拟按键', status, stateClass: 'state bad' });
const NO_XTEST = cannotPress('当前显示 :5 不接受模拟按键：X 服务器未启用 XTEST 扩展。请在启用了 XTEST 的 X 会话中运行 Quorvane。');
const NO_DISPLAY = cannotPress('无法连接到显示 :5：X 服务器未运行，或拒绝了连接。请在可以连接的 X 会话中运行 Quorvane。');
const NO_DISPLAY_SET = cannotPress('无法连接到显示：未设置 DISPLAY 环境变量。请在 X 会话中运行 Quorvane。');

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

// Opens the page with a stored session that wants receiving; answers the rows' heartbeat.
async function receiving(rules = {}) {
  const opened = await browser.open({ rules: { load_session: { value: SESSION }, ...rules } });
  const { page, host } = opened;
  await showsState(opened, RECEIVING);
  await host.reply('/device/heartbeat', {});
  const clock = (ms) => page.clock.runFor(ms);
  return { ...opened, clock };
}

async function stateOf(page) {
  const v = await view(page);
  return { stateTitle: v.stateTitle, status: v.status, stateClass: v.stateClass };
}

async function showsState({ page, host }, expected) {
  await host.waitFor(async () => JSON.stringify(await stateOf(page)) === JSON.stringify(expected),
    `state ${expected.stateTitle} / ${expected.status}`);
}

// The next service request goes out after exactly `ms` of the fake clock, not earlier.
async function nextRequestAfter({ host, clock }, ms) {
  const before = (await host.calls('api')).length;
  await clock(ms - 1);
  await host.settle();
  assert.equal((await host.calls('api')).length, before, `no request before ${ms} ms`);
  await clock(1);
  await host.waitFor(async () => (await host.calls('api')).length === before + 1, `a request at ${ms} ms`);
}

async function noRequestFor({ host, clock }, ms) {
  const before = (await host.calls('api')).length;
  await clock(ms);
  await host.settle();
  assert.equal((await host.calls('api')).length, before);
}

const batch = (...cmds) => ({ cmds: cmds.map(([id, cmd]) => ({ id, cmd })) });

describe('receiving', () => {
  test('a healthy loop: keys one at a time, a 600 ms pause, heartbeats 5000 ms apart', async () => {
    const r = await receiving();
    const { page, host } = r;
    const heartbeat = await host.reply('/device/heartbeat',
      { device_name: '会议室电脑', user: { tel: '13800000000', name: '小周' } });
    assert.deepEqual(heartbeat.args, { path: '/device/heartbeat', body: { did: 7 }, token: 'tok-1' });
    const poll = await host.reply('/command/poll', batch([11, 'next'], [12, 'prev']));
    assert.deepEqual(poll.args.body, { did: 7, last_id: 0 });
    assert.equal(poll.args.token, 'tok-1');
    const v = await view(page);
    assert.equal(v.infoDevice, '会议室电脑');
    assert.equal(v.infoAccount, '13800000000');
    assert.equal(v.listen, '暂停接收');
    assert.equal(v.listenClass, 'primary wide stop');
    assert.deepEqual(await host.lastTray(), { text: '正在接收', loggedIn: true, listening: true });

    const first = await host.next('presentation_key');
    assert.deepEqual(first.args, { command: 'next' });
    await host.settle();
    assert.equal((await host.calls('presentation_key')).length, 1, 'the second key waits for the first');
    await host.resolve(first, null);
    assert.deepEqual((await host.answer('presentation_key', null)).args, { command: 'prev' });

    await nextRequestAfter(r, 600);
    const second = await host.next('api');
    assert.equal(second.args.path, '/command/poll', 'no heartbeat before 5000 ms');
    assert.deepEqual(second.args.body, { did: 7, last_id: 12 });
    await host.resolve(second, { code: 200, data: { cmds: [] } });
    // Cycles of 600 ms: the heartbeat is due again in the ninth cycle after the first.
    for (let cycle = 2; cycle <= 8; cycle += 1) {
      await r.clock(600);
      await host.reply('/command/poll', { cmds: [] });
    }
    await r.clock(600);
    assert.equal((await host.next('api')).args.path, '/device/heartbeat');
    await r.close();
  });

  test('a key the host does not know is skipped', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', {});
    await host.reply('/command/poll', batch([21, 'next'], [22, 'teleport'], [23, 'prev']));
    await host.answer('presentation_key', null);
    await host.fail('presentation_key', '不支持的演示按键');
    assert.deepEqual((await host.answer('presentation_key', null)).args, { command: 'prev' });
    await nextRequestAfter(r, 600);
    assert.deepEqual((await host.next('api', '/command/poll')).args.body, { did: 7, last_id: 23 });
    assert.deepEqual(await stateOf(page), RECEIVING);
    await r.close();
  });

  test('a missing permission in the middle of a batch stops receiving', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', {});
    await host.reply('/command/poll', batch([31, 'next'], [32, 'prev'], [33, 'next']));
    await host.answer('presentation_key', null);
    await host.fail('presentation_key', 'NO_ACCESSIBILITY');
    await showsState(r, NO_PERMISSION);
    const v = await view(page);
    assert.equal(v.perm, true);
    assert.equal(v.listen, '开始接收');
    assert.equal(v.listenClass, 'primary wide');
    assert.deepEqual(await host.lastTray(), { text: '缺少辅助功能权限', loggedIn: true, listening: false });
    assert.equal((await host.calls('presentation_key')).length, 2, 'the third key is not pressed');
    assert.deepEqual(await host.calls('save_session'), [], 'the wish to receive is not saved');
    await noRequestFor(r, 60000);

    // The permission button opens the settings; starting again resumes after the failed command.
    await page.click('#perm');
    await host.waitFor(async () => (await host.calls('open_accessibility_settings')).length === 1, 'settings');
    await page.click('#listen');
    await showsState(r, RECEIVING);
    assert.equal((await view(page)).perm, false);
    await host.reply('/device/heartbeat', {});
    assert.deepEqual((await host.next('api', '/command/poll')).args.body, { did: 7, last_id: 32 });
    await r.close();
  });

  // [the key press's failure, the state it shows]
  const displayFailures = [
    ['NO_XTEST::5', NO_XTEST],
    ['NO_DISPLAY::5', NO_DISPLAY],
    ['NO_DISPLAY:', NO_DISPLAY_SET],
  ];
  for (const [failure, state] of displayFailures) {
    test(`a key press that finds no usable display (${failure}) stops receiving and says so`, async () => {
      const r = await receiving();
      const { page, host } = r;
      await host.reply('/device/heartbeat', {});
      await host.reply('/command/poll', batch([35, 'next'], [36, 'prev']));
      await host.fail('presentation_key', failure);
      await showsState(r, state);
      const v = await view(page);
      assert.equal(v.perm, false, 'no settings pane helps');
      assert.equal(v.listen, '开始接收');
      assert.deepEqual(await host.lastTray(), { text: '无法模拟按键', loggedIn: true, listening: false });
      assert.equal((await host.calls('presentation_key')).length, 1, 'the second key is not pressed');
      assert.deepEqual(await host.calls('input_problem'), [], 'the failure said why');
      await noRequestFor(r, 60000);
      await r.close();
    });
  }

  test('back-off grows to 30000 ms and starts again after a successful poll', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.failApi('/device/heartbeat', 'NETWORK:无法连接服务器，正在重试…');
    await showsState(r, RECONNECTING);
    assert.deepEqual(await host.lastTray(), { text: '正在重连', loggedIn: true, listening: true });
    assert.equal((await view(page)).listen, '暂停接收');
    await nextRequestAfter(r, 2000);
    await host.replyCode('/device/heartbeat', 500, '服务器错误');
    await nextRequestAfter(r, 4000);
    await host.failApi('/device/heartbeat', '不支持的客户端请求');
    await nextRequestAfter(r, 8000);
    await host.reply('/device/heartbeat', {});
    await host.failApi('/command/poll', 'NETWORK:服务器暂时不可用，正在重试…');
    await nextRequestAfter(r, 16000);
    await host.reply('/device/heartbeat', {});
    await host.replyCode('/command/poll', 503);
    await nextRequestAfter(r, 30000);
    await host.reply('/device/heartbeat', {});
    await host.answer('api', null, '/command/poll');
    await nextRequestAfter(r, 30000);
    assert.deepEqual(await stateOf(page), RECONNECTING);

    await host.reply('/device/heartbeat', {});
    await host.reply('/command/poll', { cmds: [] });
    await showsState(r, RECONNECTED);
    assert.deepEqual(await host.lastTray(), { text: '正在接收', loggedIn: true, listening: true });
    await nextRequestAfter(r, 600);
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    await showsState(r, RECONNECTING);
    await nextRequestAfter(r, 2000);
    await r.close();
  });

  // [name, the failure, last_id of the next poll]: a key whose press failed counts as taken.
  const cycleFailures = [
    ['a batch without a list of commands', async (host) => host.reply('/command/poll', { list: [] }), 0],
    ['a key press that fails', async (host) => {
      await host.reply('/command/poll', batch([41, 'next'], [42, 'prev']));
      await host.fail('presentation_key', 'XTEST 失败');
    }, 41],
  ];
  for (const [name, fail, lastId] of cycleFailures) {
    test(`${name} fails the cycle`, async () => {
      const r = await receiving();
      await r.host.reply('/device/heartbeat', {});
      await fail(r.host);
      await showsState(r, RECONNECTING);
      await nextRequestAfter(r, 2000);
      assert.deepEqual((await r.host.next('api', '/command/poll')).args.body, { did: 7, last_id: lastId });
      assert.equal((await r.host.calls('presentation_key')).length, lastId ? 1 : 0, 'the batch ends at the failure');
      await r.close();
    });
  }

  test('after a good heartbeat and a failed poll the next cycle polls without a heartbeat', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', { device_name: 'A', user: { name: '小周' } });
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    await showsState(r, RECONNECTING);
    assert.equal((await view(page)).infoDevice, 'A');
    await nextRequestAfter(r, 2000);
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    await nextRequestAfter(r, 4000);
    assert.equal((await host.next('api')).args.path, '/device/heartbeat', 'due again after 5000 ms');
    await r.close();
  });

  const sessionGone = [
    ['heartbeat', 401], ['heartbeat', 404], ['poll', 401], ['poll', 404],
  ];
  for (const [where, code] of sessionGone) {
    test(`code ${code} from the ${where} signs out`, async () => {
      const r = await receiving();
      const { page, host } = r;
      if (where === 'poll') {
        await host.reply('/device/heartbeat', {});
        await host.replyCode('/command/poll', code, '未登录');
      } else {
        await host.replyCode('/device/heartbeat', code, '未登录');
      }
      await host.waitFor(async () => (await view(page)).signedOut, 'the signed-out view');
      assert.equal((await view(page)).logout, false);
      assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
      assert.deepEqual((await host.calls('save_session')).map((c) => c.args), [{ session: null }]);
      await noRequestFor(r, 60000);
      await r.close();
    });
  }

  for (const code of [401, 404]) {
    test(`code ${code} to the rows heartbeat signs out too`, async () => {
      const opened = await browser.open({ rules: { load_session: { value: { token: 't', did: 2 } } } });
      await opened.host.replyCode('/device/heartbeat', code);
      await opened.host.waitFor(async () => (await view(opened.page)).signedOut, 'the signed-out view');
      await opened.close();
    });
  }
});

describe('pause and resume', () => {
  test('pausing during the back-off stops all requests', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.failApi('/device/heartbeat', 'NETWORK:无法连接服务器，正在重试…');
    await showsState(r, RECONNECTING);
    await page.click('#listen');
    assert.deepEqual(await stateOf(page), PAUSED);
    const v = await view(page);
    assert.equal(v.listen, '开始接收');
    assert.equal(v.listenClass, 'primary wide');
    assert.deepEqual(await host.lastTray(), { text: '已暂停', loggedIn: true, listening: false });
    assert.deepEqual((await host.calls('save_session')).map((c) => c.args),
      [{ session: { token: 'tok-1', did: 7, want_listen: false } }]);
    await noRequestFor(r, 60000);
    assert.deepEqual(await stateOf(page), PAUSED);
    await r.close();
  });

  test('pausing while a poll is under way: its commands are dropped', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', {});
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    await nextRequestAfter(r, 2000);
    const poll = await host.next('api', '/command/poll');
    await page.click('#listen');
    await host.resolve(poll, { code: 200, data: batch([51, 'next']) });
    await host.settle();
    assert.deepEqual(await stateOf(page), PAUSED);
    assert.deepEqual(await host.calls('presentation_key'), []);
    await noRequestFor(r, 60000);
    await r.close();
  });

  test('the tray item toggles receiving, and does nothing while signed out', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.emit('tray-toggle-listen');
    assert.deepEqual(await stateOf(page), PAUSED);
    await host.emit('tray-toggle-listen');
    await showsState(r, RECEIVING);
    assert.deepEqual((await host.calls('save_session')).map((c) => c.args.session.want_listen), [false, true]);
    assert.equal((await host.calls('input_backend')).length, 2);

    await page.click('#logout');
    const saves = (await host.calls('save_session')).length;
    await host.emit('tray-toggle-listen');
    await host.settle();
    assert.equal((await host.calls('input_backend')).length, 2);
    assert.equal((await host.calls('save_session')).length, saves);
    assert.equal((await view(page)).signedOut, true);
    await r.close();
  });

  test('a sign-out ends the loop: a late poll answer is not acted on', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', {});
    const poll = await host.next('api', '/command/poll');
    await page.click('#logout');
    await host.resolve(poll, { code: 200, data: batch([61, 'next']) });
    await host.reply('/auth/logout', null);
    await host.settle();
    assert.deepEqual(await host.calls('presentation_key'), []);
    assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
    await noRequestFor(r, 60000);
    await r.close();
  });
});

describe('start checks', () => {
  test('a desktop without key injection cannot receive', async () => {
    const opened = await browser.open({
      rules: { load_session: { value: SESSION }, input_backend: { value: 'wayland' } },
    });
    const { page, host } = opened;
    await showsState(opened, {
      stateTitle: '当前桌面不支持模拟按键',
      status: '请注销后，在登录界面右下角齿轮选择「Ubuntu on Xorg」（或 Xorg 会话）再登录',
      stateClass: 'state bad',
    });
    assert.deepEqual(await host.lastTray(), { text: '需要 Xorg 会话', loggedIn: true, listening: false });
    assert.deepEqual(await host.calls('input_permission'), []);
    assert.equal((await view(page)).listen, '开始接收');
    // Only the rows' heartbeat went out.
    assert.deepEqual((await host.calls('api')).map((c) => c.args.path), ['/device/heartbeat']);
    await opened.close();
  });

  // [what input_problem answers, the state shown, its tray text, whether the settings button shows]
  const problems = [
    ['NO_ACCESSIBILITY', NO_PERMISSION, '缺少辅助功能权限', true],
    // A reason without a marker is the macOS one.
    ['no connection could be established: (failed creating event source)', NO_PERMISSION, '缺少辅助功能权限', true],
    // No settings pane reaches a display or adds XTEST to it: the button would open nothing.
    ['NO_XTEST::5', NO_XTEST, '无法模拟按键', false],
    ['NO_DISPLAY::5', NO_DISPLAY, '无法模拟按键', false],
    ['NO_DISPLAY:', NO_DISPLAY_SET, '无法模拟按键', false],
  ];
  for (const [problem, state, tray, perm] of problems) {
    test(`without permission the page says why (${problem}) and keeps the wish`, async () => {
      const opened = await browser.open({
        rules: { load_session: { value: SESSION }, input_permission: { value: false }, input_problem: { value: problem } },
      });
      const { page, host } = opened;
      await showsState(opened, state);
      const v = await view(page);
      assert.equal(v.perm, perm);
      assert.equal(v.listen, '开始接收');
      assert.deepEqual(await host.lastTray(), { text: tray, loggedIn: true, listening: false });
      assert.deepEqual((await host.calls('input_problem')).map((c) => c.args), [undefined]);
      assert.deepEqual(await host.calls('save_session'), []);
      assert.deepEqual((await host.calls('api')).map((c) => c.args.path), ['/device/heartbeat']);
      await opened.close();
    });
  }

  test('a sign-out while the page asks why shows no permission state', async () => {
    const opened = await browser.open({ rules: { load_session: { value: SESSION }, input_permission: { value: false } } });
    const { page, host } = opened;
    const call = await host.next('input_problem');
    await page.click('#logout');
    await host.resolve(call, 'NO_XTEST::5');
    await host.settle();
    const v = await view(page);
    assert.equal(v.signedOut, true);
    assert.equal(v.perm, false);
    assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
    await opened.close();
  });

  // [the check under way at the sign-out, its late answer]
  const checks = [
    ['input_backend', 'native'],
    ['input_backend', 'wayland'],
    ['input_permission', true],
    ['input_permission', false],
  ];
  for (const [check, answer] of checks) {
    test(`a sign-out while ${check} runs ends that start (late answer ${answer})`, async () => {
      const opened = await browser.open({ rules: { load_session: { value: SESSION }, [check]: null } });
      const { page, host } = opened;
      const call = await host.next(check);
      await page.click('#logout');
      await host.resolve(call, answer);
      await host.settle();
      const v = await view(page);
      assert.equal(v.signedOut, true);
      assert.equal(v.perm, false);
      assert.equal(v.listen, '开始接收');
      assert.equal(v.stateTitle, '已登录', 'no state is shown');
      assert.deepEqual(await host.lastTray(), { text: '未登录', loggedIn: false, listening: false });
      assert.deepEqual((await host.calls()).filter((c) => c.command.startsWith('input_')).map((c) => c.command),
        check === 'input_backend' ? ['input_backend'] : ['input_backend', 'input_permission']);
      assert.deepEqual((await host.calls('api')).map((c) => c.args.path), ['/device/heartbeat', '/auth/logout']);
      await opened.page.clock.runFor(60000);
      await host.settle();
      assert.equal((await host.calls('api')).length, 2, 'no receiving starts');
      await opened.close();
    });
  }

  test('a heartbeat without name and user empties the rows to dashes', async () => {
    const r = await receiving();
    const { page, host } = r;
    await host.reply('/device/heartbeat', { device_name: '会议室电脑', user: { tel: '13800000000' } });
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    assert.equal((await view(page)).infoDevice, '会议室电脑');
    await nextRequestAfter(r, 2000);
    await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
    await nextRequestAfter(r, 4000);
    await host.reply('/device/heartbeat', {});
    await host.next('api', '/command/poll');
    const v = await view(page);
    assert.equal(v.infoDevice, '—');
    assert.equal(v.infoAccount, '—');
    await r.close();
  });
});
