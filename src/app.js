'use strict';

// The receiver's page: session start-up, the receive loop and the QR sign-in.
// It reaches the host only through the two functions of the injected bridge.

const bridge = window.__QUORVANE__;
const invoke = bridge.core.invoke.bind(bridge.core);
const listen = bridge.event.listen.bind(bridge.event);

const MAC_PERMISSION_HINT = '请在 系统设置 → 隐私与安全性 → 辅助功能 中打开「Quorvane」，然后点「开始接收」。';
const QR_HINT = '用微信「扫一扫」，或在小程序首页点「扫码绑定电脑」';
const QR_EXPIRED = '二维码已失效';
const LOGIN_FAILED = '登录失败';
const UNKNOWN_KEY = '不支持的演示按键';
const NO_ACCESSIBILITY = 'NO_ACCESSIBILITY';
const NO_XTEST = 'NO_XTEST:';
const NO_DISPLAY = 'NO_DISPLAY:';
const NETWORK_PREFIX = 'NETWORK:';
const HEARTBEAT_EVERY_MS = 5000;
const CYCLE_PAUSE_MS = 600;
const QR_POLL_EVERY_MS = 2000;

// A display's name set in a sentence, or nothing when the host named none.
const named = (display) => (display ? ` ${display} ` : '');

// States shown by the receive loop: [title, subtitle, tone, tray text]. A subtitle that names the
// display is made from the display's name.
const STATES = {
  paused: ['已暂停', '手机发来的翻页指令不会生效', 'idle', '已暂停'],
  pausedAtStart: ['已暂停', '点击「开始接收」后即可用手机翻页', 'idle', '已暂停'],
  wayland: ['当前桌面不支持模拟按键', '请注销后，在登录界面右下角齿轮选择「Ubuntu on Xorg」（或 Xorg 会话）再登录', 'bad', '需要 Xorg 会话'],
  noPermission: ['缺少辅助功能权限', MAC_PERMISSION_HINT, 'bad', '缺少辅助功能权限'],
  noXTest: ['无法模拟按键', (display) => `当前显示${named(display)}不接受模拟按键：X 服务器未启用 XTEST 扩展。请在启用了 XTEST 的 X 会话中运行 Quorvane。`, 'bad', '无法模拟按键'],
  noDisplay: ['无法模拟按键', (display) => (display
    ? `无法连接到显示 ${display}：X 服务器未运行，或拒绝了连接。请在可以连接的 X 会话中运行 Quorvane。`
    : '无法连接到显示：未设置 DISPLAY 环境变量。请在 X 会话中运行 Quorvane。'), 'bad', '无法模拟按键'],
  receiving: ['正在接收', '可以收起窗口，接收端会留在托盘继续运行', 'on', '正在接收'],
  reconnected: ['正在接收', '已重新连接', 'on', '正在接收'],
  reconnecting: ['网络已断开', '正在自动重连…', 'warn', '正在重连'],
};

// Why no key can be pressed, by the marker in the host's text of it: [marker, state]. On X the
// display's name follows the marker.
const INPUT_PROBLEMS = [
  [NO_ACCESSIBILITY, 'noPermission'],
  [NO_XTEST, 'noXTest'],
  [NO_DISPLAY, 'noDisplay'],
];

// Page state
let token = '';
let did = 0;
let lastId = 0;
let listenRun = 0;
let listening = false;
let wantListen = false;
let device = null;
let qrRun = 0;
let countdownTimer = null;

const $ = (id) => document.getElementById(id);
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// For calls nobody waits for: a failure changes nothing.
function quietly(promise) {
  Promise.resolve(promise).catch(() => {});
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// ---- Service wrapper -------------------------------------------------------

class ServiceError extends Error {}

function serviceError(message, members) {
  return Object.assign(new ServiceError(message), members);
}

// Gives the reply's data, or fails with a ServiceError that is a network error
// (`network` true), a host rejection (`network` false) or a reply whose code is
// not 200 (`code`).
async function api(path, body, credential = token) {
  let reply;
  try {
    reply = await invoke('api', { path, body, token: credential });
  } catch (failure) {
    const text = String(failure);
    const network = text.startsWith(NETWORK_PREFIX);
    throw serviceError(network ? text.slice(NETWORK_PREFIX.length) : text, { network });
  }
  if (!isRecord(reply)) throw serviceError('', {});
  if (reply.code !== 200) {
    throw serviceError(reply.msg == null ? '' : String(reply.msg), { code: reply.code });
  }
  return reply.data;
}

function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

function isSessionGone(failure) {
  return failure instanceof ServiceError && (failure.code === 401 || failure.code === 404);
}

// ---- Views, state box, tray ------------------------------------------------

function setState(title, sub, tone = 'idle', tray) {
  $('stateTitle').textContent = title;
  $('status').textContent = sub || '';
  $('stateBox').className = tone === 'idle' ? 'state' : 'state ' + tone;
  quietly(invoke('tray_state', { text: tray || title, loggedIn: token !== '', listening }));
}

function showState(name, display = '') {
  const [title, sub, tone, tray] = STATES[name];
  setState(title, typeof sub === 'function' ? sub(display) : sub, tone, tray);
}

function showView() {
  const signedIn = token !== '';
  $('viewSignedOut').hidden = signedIn;
  $('viewSignedIn').hidden = !signedIn;
  $('logout').hidden = !signedIn;
  if (!signedIn) {
    quietly(invoke('tray_state', { text: '未登录', loggedIn: false, listening: false }));
  }
}

function setListenButton() {
  $('listen').textContent = listening ? '暂停接收' : '开始接收';
  $('listen').classList.toggle('stop', listening);
}

function persist() {
  const session = token !== '' ? { token, did, want_listen: wantListen } : null;
  return invoke('save_session', { session });
}

function stopListening() {
  listening = false;
  listenRun += 1;
  setListenButton();
}

function signedOut() {
  stopListening();
  token = '';
  did = 0;
  wantListen = false;
  quietly(persist());
  showView();
}

// ---- Device and account rows -----------------------------------------------

function showInfo(heartbeat) {
  const user = isRecord(heartbeat.user) ? heartbeat.user : {};
  $('infoDevice').textContent = heartbeat.device_name || '—';
  $('infoAccount').textContent = user.tel || user.name || '—';
}

async function refreshInfo() {
  if (!token) return;
  try {
    showInfo(await api('/device/heartbeat', { did }));
  } catch (failure) {
    if (isSessionGone(failure)) signedOut();
  }
}

// ---- Receive loop ----------------------------------------------------------

// The state of a text that says why no key can be pressed, and the display it names; null for
// a text that says no such thing.
function inputProblem(text) {
  for (const [marker, state] of INPUT_PROBLEMS) {
    const at = text.indexOf(marker);
    if (at >= 0) return { state, display: text.slice(at + marker.length) };
  }
  return null;
}

// Why no key can be pressed, as the host finds it. macOS presses keys for a process that the
// user trusts in the Accessibility settings, which #perm opens; an X display takes simulated keys
// only when it can be reached and has its XTEST extension, which no settings pane adds. A reason
// the page does not know is the macOS one. `text` is the host's, from a failed key press; without
// it the host is asked. Shows nothing when a sign-out or another start came first.
async function showInputProblem(text) {
  const run = listenRun;
  const why = text ?? await invoke('input_problem');
  if (!token || run !== listenRun) return;
  const { state, display } = inputProblem(String(why ?? '')) ?? { state: 'noPermission', display: '' };
  $('perm').hidden = state !== 'noPermission';
  showState(state, display);
}

function backoffMs(failures) {
  return Math.min(30000, 1000 * 2 ** Math.min(failures, 5));
}

async function startListening() {
  if ((await invoke('input_backend')) === 'wayland') {
    if (token) showState('wayland');
    return;
  }
  if (!token) return;
  if ((await invoke('input_permission', { prompt: true })) !== true) {
    if (token) await showInputProblem();
    return;
  }
  // Signed out while the checks ran: nothing left to receive for.
  if (!token) return;
  $('perm').hidden = true;

  const run = ++listenRun;
  const current = () => run === listenRun;
  const loop = { heartbeatAt: 0, failures: 0 };
  listening = true;
  setListenButton();
  showState('receiving');

  while (current()) {
    try {
      if (!(await receiveCycle(loop, current))) return;
      await wait(CYCLE_PAUSE_MS);
    } catch (failure) {
      if (!current()) return;
      if (inputProblem(failureText(failure))) {
        stopListening();
        await showInputProblem(failureText(failure));
        return;
      }
      if (isSessionGone(failure)) {
        signedOut();
        return;
      }
      loop.failures += 1;
      showState('reconnecting');
      await wait(backoffMs(loop.failures));
    }
  }
}

// One heartbeat (when due), one poll and the batch's key presses.
// Answers false when the loop was stopped meanwhile.
async function receiveCycle(loop, current) {
  if (Date.now() >= loop.heartbeatAt) {
    showInfo(await api('/device/heartbeat', { did }));
    loop.heartbeatAt = Date.now() + HEARTBEAT_EVERY_MS;
  }
  if (!current()) return false;
  const batch = await api('/command/poll', { did, last_id: lastId });
  if (!current()) return false;
  if (loop.failures > 0) {
    loop.failures = 0;
    showState('reconnected');
  }
  if (!Array.isArray(batch.cmds)) throw new Error('command batch without a list');
  for (const command of batch.cmds) {
    if (!current()) break;
    lastId = command.id;
    await pressKey(command.cmd);
  }
  return true;
}

// A key command the host does not know is skipped; every other failure ends the batch.
async function pressKey(command) {
  try {
    await invoke('presentation_key', { command });
  } catch (failure) {
    if (!failureText(failure).includes(UNKNOWN_KEY)) throw failure;
  }
}

function toggleListen() {
  if (!token) return;
  if (listening) {
    stopListening();
    wantListen = false;
    quietly(persist());
    showState('paused');
  } else {
    wantListen = true;
    quietly(persist());
    quietly(startListening());
  }
}

// ---- QR sign-in ------------------------------------------------------------

async function deviceInfo() {
  if (device) return device;
  const system = await invoke('system_info');
  const machineId = await invoke('device_id');
  device = {
    machine_id: machineId,
    hostname: system.hostname || '我的电脑',
    os: system.os,
    app_version: system.version,
  };
  return device;
}

function stopCountdown() {
  if (countdownTimer !== null) clearInterval(countdownTimer);
  countdownTimer = null;
}

function countdownText(secondsLeft) {
  const minutes = Math.floor(secondsLeft / 60);
  const seconds = String(secondsLeft % 60).padStart(2, '0');
  return `二维码 ${minutes}:${seconds} 后失效`;
}

// expireAt is "YYYY-MM-DD hh:mm:ss" in UTC+8.
function startCountdown(expireAt) {
  stopCountdown();
  const end = Date.parse(String(expireAt).replace(' ', 'T') + '+08:00');
  if (Number.isNaN(end)) {
    // Unreadable: show no countdown; the service still decides when the code expires.
    $('qrCountdown').textContent = '';
    return;
  }
  const tick = () => {
    const secondsLeft = Math.max(0, Math.round((end - Date.now()) / 1000));
    $('qrCountdown').textContent = countdownText(secondsLeft);
    if (secondsLeft === 0) qrExpired(QR_EXPIRED);
  };
  countdownTimer = setInterval(tick, 1000);
  tick();
}

function qrExpired(text) {
  stopCountdown();
  $('qrMaskText').textContent = text;
  $('qrMask').hidden = false;
  $('qrCountdown').textContent = '';
}

function closeQr() {
  qrRun += 1;
  stopCountdown();
  $('qrLayer').hidden = true;
  $('login').disabled = false;
}

async function openQr() {
  $('login').disabled = true;
  $('qrLayer').hidden = false;
  $('qrMask').hidden = true;
  $('qr').removeAttribute('src');
  $('qrHint').textContent = QR_HINT;
  $('qrCountdown').textContent = '正在生成二维码…';

  const run = ++qrRun;
  const current = () => run === qrRun;
  try {
    const info = await deviceInfo();
    const ticket = await api('/auth/qr/create', info, '');
    if (!current()) return;
    const svg = await invoke('login_qr_svg', { content: ticket.qr_content });
    // Closed while the code was drawn: leave the hidden overlay alone.
    if (!current()) return;
    $('qr').src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    startCountdown(ticket.expire_at);
    await pollQr(ticket, info, current);
  } catch (failure) {
    if (!current()) return;
    qrExpired(failure instanceof ServiceError && failure.message ? failure.message : LOGIN_FAILED);
  }
}

async function pollQr(ticket, info, current) {
  const body = { ticket: ticket.ticket, device_secret: ticket.device_secret };
  while (current()) {
    await wait(QR_POLL_EVERY_MS);
    if (!current()) return;
    let result;
    try {
      result = await api('/auth/qr/poll', body, '');
    } catch (failure) {
      if (failure.network === true) continue;
      throw failure;
    }
    if (!current()) return;
    if (result.state === 'pending') continue;
    if (result.state !== 'confirmed') {
      qrExpired(QR_EXPIRED);
      return;
    }
    await signIn(result.token, info);
    return;
  }
}

// After the phone confirmed: closing the overlay no longer stops the sign-in.
async function signIn(newToken, info) {
  $('qrHint').textContent = '已确认，正在登录…';
  const registration = await api('/device/register', info, newToken);
  token = newToken;
  did = registration.did;
  lastId = 0;
  wantListen = true;
  await persist();
  closeQr();
  showView();
  quietly(refreshInfo());
  quietly(startListening());
}

// ---- Controls and start-up -------------------------------------------------

async function signOutClicked() {
  const previousToken = token;
  signedOut();
  try {
    await api('/auth/logout', {}, previousToken);
  } catch {
    // Signed out locally already; the service's answer does not matter.
  }
}

async function autostartChanged() {
  const box = $('autostart');
  try {
    box.checked = (await invoke('set_autostart', { enabled: box.checked })) === true;
  } catch {
    box.checked = !box.checked;
  }
}

function isSession(saved) {
  return isRecord(saved) &&
    typeof saved.token === 'string' && saved.token !== '' &&
    typeof saved.did === 'number' && saved.did !== 0;
}

async function startUp() {
  $('autostart').checked = (await invoke('autostart_enabled')) === true;
  const saved = await invoke('load_session');
  if (!isSession(saved)) {
    showView();
    return;
  }
  token = saved.token;
  did = saved.did;
  wantListen = saved.want_listen === true;
  showView();
  quietly(refreshInfo());
  if (wantListen) {
    quietly(startListening());
  } else {
    setListenButton();
    showState('pausedAtStart');
  }
}

function attachHandlers() {
  $('site').addEventListener('click', (event) => {
    event.preventDefault();
    quietly(invoke('open_site'));
  });
  $('login').addEventListener('click', () => quietly(openQr()));
  $('listen').addEventListener('click', () => toggleListen());
  $('perm').addEventListener('click', () => quietly(invoke('open_accessibility_settings')));
  $('logout').addEventListener('click', () => quietly(signOutClicked()));
  $('autostart').addEventListener('change', () => quietly(autostartChanged()));
  $('qrClose').addEventListener('click', () => closeQr());
  $('qrRefresh').addEventListener('click', () => quietly(openQr()));
  $('qrLayer').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeQr();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('qrLayer').hidden) closeQr();
  });
  quietly(listen('tray-toggle-listen', () => toggleListen()));
  quietly(listen('hidden-to-tray', () => closeQr()));
}

attachHandlers();
quietly(startUp());
