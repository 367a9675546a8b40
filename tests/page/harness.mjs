// Shared test fixture: serves src/ on 127.0.0.1 under the page's content-security
// policy, launches Debian's headless Chromium and opens the page with a stub host
// and a paused fake clock.
import { createHash } from 'node:crypto';
import { readFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { test as nodeTest } from 'node:test';
import { extname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const srcDir = resolve(here, '../../src');
export const artifactsDir = process.env.QV_ARTIFACTS || join(here, 'artifacts');

const stubSource = readFileSync(join(here, 'stub-host.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export const START = Date.parse('2025-03-01T10:00:00+08:00');

// How long a wait lasts before it is taken for a hang, and how long one test may last. Each
// wait ends as soon as what it waits for happens; the limits only end what nothing will end, so
// they are generous: a busy machine, or one with two cores, stays far below them.
const HANG_MS = 60000;
const TEST_LIMIT_MS = 3 * HANG_MS;

// node:test's test() with the time limit of one test (a limit for the whole run of node --test
// would hold each file to it, however long the files before it kept the machine busy).
export function test(name, fn) {
  return nodeTest(name, { timeout: TEST_LIMIT_MS }, fn);
}

// The policy the host sends with its pages: the script is allowed by origin and by
// the hash of its text with LF line ends.
export function contentPolicy() {
  const script = readFileSync(join(srcDir, 'app.js'), 'utf8').replaceAll('\r\n', '\n');
  const hash = createHash('sha256').update(script, 'utf8').digest('base64');
  return "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self'; " +
    `script-src 'self' 'sha256-${hash}'`;
}

function startServer() {
  const policy = contentPolicy();
  const server = createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const type = TYPES[extname(name)];
    let body;
    try {
      body = type && !name.includes('..') ? readFileSync(join(srcDir, name)) : null;
    } catch {
      body = null;
    }
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': type };
    if (type.startsWith('text/html')) headers['content-security-policy'] = policy;
    response.writeHead(200, headers).end(body);
  });
  return new Promise((done) => {
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One browser and one server per test file.
export async function startBrowser() {
  const server = await startServer();
  const stopServer = () => new Promise((done) => {
    server.close(done);
    server.closeAllConnections();
  });
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
      args: LAUNCH_ARGS,
      timeout: HANG_MS,
    });
  } catch (error) {
    await stopServer();
    throw error;
  }
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    async open(options = {}) {
      return openPage(browser, origin, options);
    },
    async close() {
      await browser.close();
      await stopServer();
    },
  };
}

// Answers that every test wants unless it says otherwise.
const DEFAULT_RULES = {
  tray_state: { value: null },
  save_session: { value: null },
  open_site: { value: null },
  open_accessibility_settings: { value: null },
  input_backend: { value: 'native' },
  input_permission: { value: true },
  autostart_enabled: { value: false },
  load_session: { value: null },
};

async function openPage(browser, origin, { rules = {}, waitForStartUp = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 420, height: 600 } });
  context.setDefaultTimeout(HANG_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // The browser asks for a favicon of its own accord; the page has none.
    if (message.location().url.endsWith('/favicon.ico')) return;
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  // Installed a minute early so that pausing at START never lies in the past.
  await page.clock.install({ time: START - 60000 });
  await page.clock.pauseAt(START);
  const allRules = { ...DEFAULT_RULES, ...rules };
  await page.addInitScript({ content: `(${stubSource})(${JSON.stringify(allRules)});` });
  await page.goto(`${origin}/index.html`);
  const host = new Host(page);
  if (waitForStartUp) await host.waitFor(() => host.startedUp(), 'start-up to choose a view');
  return { page, host, problems, close: () => context.close() };
}

// The test's side of the stub host.
export class Host {
  constructor(page) {
    this.page = page;
  }

  calls(command, path) {
    return this.page.evaluate(([command, path]) => window.__stub.calls.filter((call) =>
      (command === undefined || call.command === command) &&
      (path === undefined || (call.args && call.args.path === path))), [command, path]);
  }

  async apiCalls(path) {
    return this.calls('api', path);
  }

  async pendingCalls(command, path) {
    return (await this.calls(command, path)).filter((call) => !call.settled);
  }

  // Polls on the test's side: the page's own timers run on the paused fake clock.
  async waitFor(predicate, what, timeoutMs = HANG_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await predicate();
      if (value) return value;
      if (Date.now() > deadline) {
        const recent = (await this.calls()).slice(-8).map((c) =>
          `#${c.id} ${c.command} ${JSON.stringify(c.args)}${c.settled ? '' : ' (pending)'}`);
        throw new Error(`timed out waiting for ${what}; recent calls:\n${recent.join('\n')}`);
      }
      await sleep(5);
    }
  }

  // The oldest call of that command (and service path) still waiting for an answer.
  async next(command, path) {
    return this.waitFor(async () => (await this.pendingCalls(command, path))[0],
      `a pending ${command}${path ? ' ' + path : ''}`);
  }

  async resolve(call, value) {
    await this.page.evaluate(([id, value]) => window.__stub.answer(id, { value }), [call.id, value]);
  }

  async reject(call, error) {
    await this.page.evaluate(([id, error]) => window.__stub.answer(id, { error }), [call.id, error]);
  }

  // Waits for the next such call and answers it; gives the call.
  async answer(command, value, path) {
    const call = await this.next(command, path);
    await this.resolve(call, value);
    return call;
  }

  async fail(command, error, path) {
    const call = await this.next(command, path);
    await this.reject(call, error);
    return call;
  }

  // Service replies through the `api` command.
  async reply(path, data) {
    return this.answer('api', { code: 200, msg: '', data }, path);
  }

  async replyCode(path, code, msg = '') {
    return this.answer('api', { code, msg, data: null }, path);
  }

  async failApi(path, text) {
    return this.fail('api', text, path);
  }

  async setRule(key, outcome) {
    await this.page.evaluate(([key, outcome]) => window.__stub.setRule(key, outcome), [key, outcome]);
  }

  async emit(event) {
    await this.page.evaluate((event) => window.__stub.emit(event), event);
  }

  async lastTray() {
    const trays = await this.calls('tray_state');
    return trays.length ? trays[trays.length - 1].args : undefined;
  }

  async violations() {
    return this.page.evaluate(() => window.__stub.violations.slice());
  }

  async startedUp() {
    return this.page.evaluate(() =>
      !document.getElementById('viewSignedOut').hidden || !document.getElementById('viewSignedIn').hidden);
  }

  // Lets pending promise chains in the page run to their next wait.
  async settle() {
    await this.page.evaluate(() => new Promise((done) => queueMicrotask(done)));
    await sleep(10);
    await this.page.evaluate(() => 0);
  }
}

// What the user sees of the page, in one round trip.
export async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (id) => $(id).textContent;
    return {
      signedOut: !$('viewSignedOut').hidden,
      signedIn: !$('viewSignedIn').hidden,
      logout: !$('logout').hidden,
      stateTitle: text('stateTitle'),
      status: text('status'),
      stateClass: $('stateBox').getAttribute('class'),
      listen: text('listen'),
      listenClass: $('listen').getAttribute('class'),
      perm: !$('perm').hidden,
      infoDevice: text('infoDevice'),
      infoAccount: text('infoAccount'),
      autostart: $('autostart').checked,
      login: $('login').disabled ? 'disabled' : 'enabled',
      qrLayer: !$('qrLayer').hidden,
      qrMask: !$('qrMask').hidden,
      qrMaskText: text('qrMaskText'),
      qrHint: text('qrHint'),
      qrCountdown: text('qrCountdown'),
      qrSrc: $('qr').getAttribute('src'),
    };
  });
}

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

export const SESSION = { token: 'tok-1', did: 7, want_listen: true };
