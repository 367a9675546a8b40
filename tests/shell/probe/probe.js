// Checks what the page may and may not do under its policy and through the bridge, and
// prints one line per finding on the console ("PROBE <name> <json>").
'use strict';

const report = (name, value) => console.log('PROBE ' + name + ' ' + JSON.stringify(value));
const { invoke } = window.__QUORVANE__.core;
const { listen, emit } = window.__QUORVANE__.event;

const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error, type: typeof error }));

const imageLoads = (img, src) =>
  new Promise((resolve) => {
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });

const COMMANDS = [
  'api', 'tray_state', 'save_session', 'load_session', 'device_id', 'system_info', 'open_site',
  'open_accessibility_settings', 'login_qr_svg', 'input_backend', 'input_permission', 'input_problem',
  'presentation_key', 'set_autostart', 'autostart_enabled',
];

document.addEventListener('contextmenu', (e) => report('contextmenu', e.button));

async function probe() {
  report('inline-script-ran', window.inlineRan === true);
  report('bridge-frozen', Object.isFrozen(window.__QUORVANE__));

  // The test leaves the port of a loopback server in the saved session.
  const saved = await invoke('load_session');
  const port = saved && saved.port;
  report('fetch', await settle(fetch('http://127.0.0.1:' + port + '/fetch').then((r) => r.status)));
  report('remote-image', await imageLoads(document.getElementById('remoteImage'), 'http://127.0.0.1:' + port + '/image.png'));
  const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
  report('data-image', await imageLoads(document.getElementById('dataImage'), pixel));

  const got = [];
  await listen('hidden-to-tray', (e) => report('hidden-to-tray', e.payload));
  report('listen', await settle(listen('probe-event', (e) => got.push(e.payload))));
  await emit('probe-event', { n: 1 });
  await new Promise((r) => setTimeout(r, 200));
  report('event-delivered', got);

  report('window-close', await settle(invoke('plugin:window|close', { label: 'main' })));
  report('unknown-command', await settle(invoke('no_such_command', {})));
  for (const name of COMMANDS) {
    // Commands with arguments are refused by the dispatcher for the missing key; the others run.
    report('command ' + name, await settle(invoke(name, name === 'save_session' ? 'x' : {})));
  }
  // The members of answers, nested ones too, in the order the host wrote them.
  const info = await invoke('system_info');
  report('answer-keys', { system_info: Object.keys(info), session: Object.keys(saved), nested: Object.keys(saved.nested || {}) });
  report('done', true);
  if (saved && saved.leave) await tryToLeave('http://127.0.0.1:' + port);
}

// Tries every way out of the page towards base; reports the address the page is still at.
async function tryToLeave(base) {
  window.open(base + '/window', '_blank');
  const link = document.createElement('a');
  link.href = base + '/link';
  link.target = '_blank';
  document.body.append(link);
  link.click();
  location.href = base + '/navigate';
  await new Promise((r) => setTimeout(r, 1000));
  report('stayed', location.href);
}

probe().catch((e) => report('probe-failed', String(e)));
