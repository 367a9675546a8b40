// The page's layout and look at the window's fixed 420 x 600, plus screenshots for review.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { SESSION, artifactPath, startBrowser, test, view } from './harness.mjs';

const BRAND = 'rgb(32, 87, 163)';
const WHITE = 'rgb(255, 255, 255)';
const SOFT = 'rgb(238, 243, 250)';
const LONG_NAME = '市场部三楼大会议室左侧讲台上的那台演示用笔记本电脑（备用机）';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

// A QR-like picture: three finder squares and a fixed scatter of modules.
function fakeQrSvg() {
  let modules = '';
  for (let i = 0; i < 21 * 21; i += 1) {
    const x = i % 21;
    const y = Math.floor(i / 21);
    const inFinder = (x < 8 && y < 8) || (x > 12 && y < 8) || (x < 8 && y > 12);
    if (!inFinder && (x * 7 + y * 13 + x * y) % 3 === 0) modules += `M${x} ${y}h1v1H${x}z`;
  }
  const finder = (x, y) => `M${x} ${y}h7v7H${x}zM${x + 1} ${y + 1}v5h5v-5zM${x + 2} ${y + 2}h3v3H${x + 2}z`;
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 25 25"><rect x="-2" y="-2" width="25" height="25" fill="#fff"/>' +
    `<path fill-rule="evenodd" d="${finder(0, 0)}${finder(14, 0)}${finder(0, 14)}${modules}" fill="#14243c"/></svg>`;
}

// Computed values of an element, or of its pseudo-element with "#id::after".
function style(page, selector, ...properties) {
  return page.evaluate(([selector, properties]) => {
    const [element, pseudo] = selector.split(/(?=::)/);
    const computed = getComputedStyle(document.querySelector(element), pseudo || null);
    return Object.fromEntries(properties.map((p) => [p, computed.getPropertyValue(p)]));
  }, [selector, properties]);
}

function box(page, selector) {
  return page.evaluate((selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { top: r.top, left: r.left, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
  }, selector);
}

async function assertNoScrolling(page) {
  const sizes = await page.evaluate(() => {
    const d = document.documentElement;
    return { sh: d.scrollHeight, ch: d.clientHeight, sw: d.scrollWidth, cw: d.clientWidth, iw: innerWidth };
  });
  assert.ok(sizes.sh <= sizes.ch, `page scrolls vertically: ${JSON.stringify(sizes)}`);
  assert.ok(sizes.sw <= sizes.cw, `page scrolls horizontally: ${JSON.stringify(sizes)}`);
  assert.equal(sizes.cw, sizes.iw, 'no scroll bar takes width');
  assert.equal((await style(page, 'body', 'overflow')).overflow, 'hidden');
}

async function assertClean(opened) {
  assert.deepEqual(await opened.host.violations(), [], 'no content-security-policy violation');
  assert.deepEqual(opened.problems, []);
}

async function shoot(page, name) {
  await page.mouse.move(0, 599);
  await page.screenshot({ path: artifactPath(name), animations: 'disabled' });
}

// Signed in and receiving, with the rows filled by a heartbeat.
async function receivingPage(deviceName = '会议室电脑') {
  const opened = await browser.open({ rules: { load_session: { value: SESSION } } });
  const { page, host } = opened;
  await host.waitFor(async () => (await view(page)).stateTitle === '正在接收', 'receiving');
  await host.reply('/device/heartbeat', { device_name: deviceName, user: { tel: '138****0000' } });
  await host.reply('/device/heartbeat', { device_name: deviceName, user: { tel: '138****0000' } });
  await host.next('api', '/command/poll');
  return opened;
}

describe('layout', () => {
  test('before start-up only the header and the footer show', async () => {
    const opened = await browser.open({ rules: { autostart_enabled: null }, waitForStartUp: false });
    const { page } = opened;
    await page.waitForFunction(() => document.readyState === 'complete');
    for (const selector of ['#viewSignedOut', '#viewSignedIn', '#qrLayer', '#logout']) {
      assert.equal((await style(page, selector, 'display')).display, 'none', `${selector} is hidden`);
    }
    const header = await box(page, '.brand');
    const footer = await box(page, '.foot');
    assert.equal(Math.round(footer.top - header.bottom), 16);
    assert.equal((await view(page)).autostart, false);
    const logo = await box(page, '.logo');
    assert.deepEqual([logo.width, logo.height], [40, 40]);
    assert.equal(await page.evaluate(() => document.querySelector('.logo').naturalWidth), 240);
    await assertClean(opened);
    await opened.close();
  });

  test('signed out: one card fills the column, nothing scrolls', async () => {
    const opened = await browser.open();
    const { page } = opened;
    await assertNoScrolling(page);
    const card = await box(page, '#viewSignedOut');
    assert.equal(card.width, 380);
    const footer = await box(page, '.foot');
    assert.equal(Math.round(footer.top - card.bottom), 16);
    assert.equal(Math.round(600 - footer.bottom), 20);
    const login = await box(page, '#login');
    assert.equal(login.width, 380 - 48, 'the wide button spans the card');
    assert.equal((await style(page, 'body', 'user-select'))['user-select'], 'none');
    await shoot(page, 'signed-out.png');
    await assertClean(opened);
    await opened.close();
  });

  test('buttons: stop look, disabled look, hover', async () => {
    const opened = await receivingPage();
    const { page } = opened;
    assert.deepEqual(await style(page, '#listen', 'background-color', 'color', 'box-shadow'), {
      'background-color': WHITE,
      color: BRAND,
      'box-shadow': `${BRAND} 0px 0px 0px 1.5px inset`,
    });
    await page.hover('#listen');
    assert.equal((await style(page, '#listen', 'background-color'))['background-color'], SOFT);
    await page.click('#listen');
    await page.mouse.move(0, 599);
    assert.deepEqual(await style(page, '#listen', 'background-color', 'color', 'box-shadow'), {
      'background-color': BRAND,
      color: WHITE,
      'box-shadow': 'none',
    });
    await page.hover('#listen');
    assert.equal((await style(page, '#listen', 'background-color'))['background-color'], 'rgb(27, 76, 144)');

    await page.click('#logout');
    await page.evaluate(() => { document.getElementById('login').disabled = true; });
    await page.hover('#login', { force: true });
    assert.deepEqual(await style(page, '#login', 'opacity', 'background-color', 'cursor'), {
      opacity: '0.55',
      'background-color': BRAND,
      cursor: 'default',
    });
    await assertClean(opened);
    await opened.close();
  });

  test('the hidden attribute beats display rules', async () => {
    const opened = await browser.open();
    const { page } = opened;
    await page.evaluate(() => {
      document.getElementById('qrMask').hidden = true;
      document.getElementById('qrLayer').hidden = true;
    });
    for (const selector of ['#viewSignedIn', '#qrLayer', '#qrMask', '#perm', '#logout']) {
      assert.equal((await style(page, selector, 'display')).display, 'none', selector);
    }
    assert.equal((await style(page, '#viewSignedOut', 'display')).display, 'flex');
    await opened.close();
  });

  test('a long device name ends in an ellipsis on one line; the term stays whole', async () => {
    const opened = await receivingPage(LONG_NAME);
    const { page } = opened;
    const rows = await page.evaluate(() => {
      const dd = document.getElementById('infoDevice');
      const dt = dd.previousElementSibling;
      const line = parseFloat(getComputedStyle(dd).lineHeight);
      return {
        ddHeight: dd.getBoundingClientRect().height,
        line,
        cut: dd.scrollWidth > dd.clientWidth,
        overflow: getComputedStyle(dd).textOverflow,
        dtWhole: dt.scrollWidth <= dt.clientWidth,
        dtHeight: dt.getBoundingClientRect().height,
        rowRight: dd.parentElement.getBoundingClientRect().right,
        ddRight: dd.getBoundingClientRect().right,
      };
    });
    assert.equal(rows.cut, true);
    assert.equal(rows.overflow, 'ellipsis');
    assert.ok(Math.abs(rows.ddHeight - rows.line) < 1, `one line: ${JSON.stringify(rows)}`);
    assert.ok(Math.abs(rows.dtHeight - rows.line) < 1, 'the term is on one line');
    assert.equal(rows.dtWhole, true);
    assert.ok(rows.ddRight <= rows.rowRight - 2 + 0.5, 'the value stays inside the row');
    await assertNoScrolling(page);
    await opened.close();
  });

  const tones = [
    ['idle', 'state', SOFT, 'rgb(184, 194, 208)', 'none'],
    ['on', 'state on', 'rgb(234, 247, 239)', 'rgb(34, 165, 89)', 'pulse'],
    ['warn', 'state warn', 'rgb(255, 245, 232)', 'rgb(232, 147, 45)', 'none'],
    // The states of keys that cannot be pressed, each with its longest text: [name, the key
    // press's failure].
    ['bad', 'state bad', 'rgb(253, 238, 238)', 'rgb(217, 48, 37)', 'none', ['macos', 'NO_ACCESSIBILITY']],
    ['bad', 'state bad', 'rgb(253, 238, 238)', 'rgb(217, 48, 37)', 'none', ['linux', 'NO_XTEST:localhost:10.0']],
    ['bad', 'state bad', 'rgb(253, 238, 238)', 'rgb(217, 48, 37)', 'none', ['no-display', 'NO_DISPLAY:localhost:10.0']],
  ];
  for (const [tone, classes, boxColour, dotColour, animation, [variant, failure] = []] of tones) {
    const name = variant ? `${tone}-${variant}` : tone;
    test(`state box in tone ${name}`, async () => {
      const opened = await receivingPage(LONG_NAME);
      const { page, host } = opened;
      if (tone === 'idle') await page.click('#listen');
      if (tone === 'warn') await host.failApi('/command/poll', 'NETWORK:无法连接服务器，正在重试…');
      if (tone === 'bad') {
        await host.reply('/command/poll', { cmds: [{ id: 1, cmd: 'next' }] });
        await host.fail('presentation_key', failure);
      }
      await host.waitFor(async () => (await view(page)).stateClass === classes, `class ${classes}`);
      assert.equal((await style(page, '#stateBox', 'background-color'))['background-color'], boxColour);
      const dot = await style(page, '#stateDot', 'background-color', 'flex-shrink');
      assert.deepEqual(dot, { 'background-color': dotColour, 'flex-shrink': '0' });
      const ring = await style(page, '#stateDot::after', 'animation-name', 'animation-iteration-count', 'background-color');
      if (animation === 'none') {
        assert.equal(ring['animation-name'], 'none');
      } else {
        assert.deepEqual(ring, { 'animation-name': animation, 'animation-iteration-count': 'infinite', 'background-color': dotColour });
      }
      await assertNoScrolling(page);
      const card = await box(page, '#viewSignedIn');
      const tips = await box(page, '.tips');
      assert.ok(tips.bottom <= card.bottom - 24 + 0.5, `the tips fit in the card: ${tips.bottom} > ${card.bottom - 24}`);
      await shoot(page, `signed-in-${name}.png`);
      await assertClean(opened);
      await opened.close();
    });
  }

  test('the switch: track and thumb follow the mark; the focus ring shows for keyboard focus only', async () => {
    const opened = await browser.open({ rules: { set_autostart: { value: true } } });
    const { page } = opened;
    assert.equal((await style(page, '.track', 'background-color'))['background-color'], 'rgb(201, 211, 225)');
    await page.click('.switch');
    await opened.host.waitFor(async () => (await view(page)).autostart, 'checked');
    await page.waitForTimeout(0);
    assert.equal((await style(page, '.track', 'outline-style'))['outline-style'], 'none');
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < 5 && await page.evaluate(() => document.activeElement.id) !== 'autostart'; i += 1) {
      await page.keyboard.press('Tab');
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'autostart');
    assert.deepEqual(await style(page, '.track', 'outline-style', 'outline-color', 'outline-offset'), {
      'outline-style': 'solid', 'outline-color': 'rgb(59, 123, 224)', 'outline-offset': '2px',
    });
    await opened.close();
  });
});

describe('QR overlay layout', () => {
  test('the overlay covers the window; the empty code box keeps its size', async () => {
    const opened = await browser.open();
    const { page, host } = opened;
    await page.click('#login');
    assert.deepEqual(await box(page, '#qrLayer'), { top: 0, left: 0, width: 420, height: 600, bottom: 600, right: 420 });
    assert.equal((await style(page, '#qrLayer', 'z-index'))['z-index'], '10');
    assert.deepEqual(await box(page, '.qr-box').then(({ width, height }) => ({ width, height })), { width: 220, height: 220 });
    assert.equal((await style(page, '#qr', 'visibility')).visibility, 'hidden');
    assert.equal((await box(page, '.dialog')).width, 320);
    await host.answer('system_info', { hostname: 'Mac', os: 'macos', version: '2.0.0', autostarted: false });
    await host.answer('device_id', '0123456789abcdef0123456789abcdef');
    await host.reply('/auth/qr/create', {
      qr_content: 'x', expire_at: '2025-03-01 10:05:00', ticket: 't', device_secret: 's',
    });
    await host.answer('login_qr_svg', fakeQrSvg());
    await host.waitFor(async () => (await view(page)).qrSrc !== null, 'the code');
    assert.equal((await style(page, '#qr', 'visibility')).visibility, 'visible');
    assert.equal(await page.evaluate(() => document.getElementById('qr').naturalWidth > 0), true, 'the data URL image loads');
    const dialogBefore = await box(page, '.dialog');
    await shoot(page, 'qr-overlay.png');

    await page.clock.runFor(2000);
    await host.failApi('/auth/qr/poll', '不支持的客户端请求');
    await host.waitFor(async () => (await view(page)).qrMask, 'the mask');
    assert.equal((await box(page, '#qrCountdown')).height, 18, 'the empty countdown line keeps its height');
    assert.deepEqual(await box(page, '.dialog'), dialogBefore, 'the dialog keeps its size');
    assert.deepEqual(await box(page, '#qrMask').then(({ width, height }) => ({ width, height })), { width: 218, height: 218 });
    await assertNoScrolling(page);
    await shoot(page, 'qr-mask.png');
    await assertClean(opened);
    await opened.close();
  });
});
