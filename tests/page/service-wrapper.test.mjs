// The page's service wrapper: what each outcome of the host's `api` command becomes.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { startBrowser, test } from './harness.mjs';

let browser;
let opened;
before(async () => {
  browser = await startBrowser();
  opened = await browser.open();
});
after(async () => {
  await browser.close();
});

// Starts one wrapper call in the page and reports how it settled.
async function callWrapper(outcome) {
  const { page, host } = opened;
  await page.evaluate(() => {
    window.__result = undefined;
    api('/auth/qr/create', { a: 1 }, '').then(
      (data) => { window.__result = { data }; },
      (error) => {
        window.__result = {
          error: {
            isError: error instanceof Error,
            message: error.message,
            hasNetwork: 'network' in error,
            network: error.network,
            hasCode: 'code' in error,
            code: error.code,
          },
        };
      });
  });
  const call = await host.next('api', '/auth/qr/create');
  await page.evaluate(([id, outcome]) => window.__stub.answer(id, outcome), [call.id, outcome]);
  return host.waitFor(() => page.evaluate(() => window.__result), 'the wrapper to settle');
}

const networkError = (message) => ({ isError: true, message, hasNetwork: true, network: true, hasCode: false, code: undefined });
const hostRejection = (message) => ({ isError: true, message, hasNetwork: true, network: false, hasCode: false, code: undefined });
const serviceError = (message, code) => ({ isError: true, message, hasNetwork: false, network: undefined, hasCode: true, code });

const cases = [
  ['connection failure', { error: 'NETWORK:无法连接服务器，正在重试…' }, { error: networkError('无法连接服务器，正在重试…') }],
  ['marker taken off once', { error: 'NETWORK:NETWORK:x' }, { error: networkError('NETWORK:x') }],
  ['unsupported request', { error: '不支持的客户端请求' }, { error: hostRejection('不支持的客户端请求') }],
  ['marker later in the text', { error: 'bad NETWORK: text' }, { error: hostRejection('bad NETWORK: text') }],
  ['code 500 without msg', { value: { code: 500, data: { x: 1 } } }, { error: serviceError('', 500) }],
  ['code 401 with msg', { value: { code: 401, msg: '登录已过期', data: null } }, { error: serviceError('登录已过期', 401) }],
  ['code as the string "200"', { value: { code: '200', msg: '', data: 1 } }, { error: serviceError('', '200') }],
  ['success with data', { value: { code: 200, msg: '', data: { did: 5 } } }, { data: { did: 5 } }],
  ['success with null data', { value: { code: 200, data: null } }, { data: null }],
];
for (const [name, outcome, expected] of cases) {
  test(`wrapper: ${name}`, async () => {
    assert.deepEqual(await callWrapper(outcome), expected);
  });
}

for (const reply of [null, true, 200, 'ok', [1]]) {
  test(`wrapper: a reply that is not a record (${JSON.stringify(reply)}) fails without message or code`, async () => {
    const result = await callWrapper({ value: reply });
    assert.equal(result.error.message, '');
    assert.equal(result.error.hasCode, false);
    assert.equal(result.error.network, undefined);
  });
}

test('wrapper: sends path, body and the credential unchanged', async () => {
  const { page, host } = opened;
  await page.evaluate(() => { api('/command/poll', { did: 3, last_id: 9 }, 'tok-x').catch(() => {}); });
  const call = await host.next('api', '/command/poll');
  assert.deepEqual(call.args, { path: '/command/poll', body: { did: 3, last_id: 9 }, token: 'tok-x' });
  await host.resolve(call, { code: 200, data: { cmds: [] } });
});
