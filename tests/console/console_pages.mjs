// Drives the quenlix console pages in headless chromium, one scenario a run:
//
//   node console_pages.mjs SCENARIO FACTS
//
// FACTS is a JSON object: the daemon's base URL ("base"), the directory for
// screenshots ("shots") and the data the calling test gave the daemon and
// the device simulator (serial numbers, MAC, CID, token, records). Prints
// one line a step and exits 0 when every step passed, 1 at the first that
// did not. Any script error, console error, failed load or request that
// leaves the machine fails the step it happens in.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [scenarioName, factsText] = process.argv.slice(2);
const facts = JSON.parse(factsText ?? '{}');
const base = new URL(facts.base ?? 'http://127.0.0.1:8090');
const kWait = 15000;  // ms a page may take to show what it should
const kViewport = { width: 1280, height: 800 };

// The console's own colours, as the browser computes them.
const kNavBackground = 'rgb(51, 51, 51)';
const kActiveLink = 'rgb(9, 160, 246)';
const kCurrentStep = 'rgb(0, 0, 255)';

class StepFailure extends Error {}

// ---------------------------------------------------------------------------
// What every page is watched for.

const problems = [];  // script errors, failed loads: any fails the scenario
// While the test has stopped the daemon, the pages' reconnects fail, as
// they should; the browser reports each.
let linkMayFail = false;
// Replies a step provokes on purpose, as "<status> <path>".
const expectedStatus = new Set();

// The not-found page answers 404 by design.
function isExpectedNotFound(url) {
  return new URL(url).pathname === '/webdir/404.html';
}

// Watches `page` and records what its WebSockets send and receive.
function watch(page, label) {
  const frames = { urls: [], sent: [], received: [] };
  page.on('pageerror', (error) => problems.push(`${label}: script error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const where = message.location()?.url ?? '';
    if (where && isExpectedNotFound(where) && /404/.test(message.text())) return;
    if (linkMayFail && /WebSocket connection to .* failed/.test(message.text())) return;
    if (where && /Failed to load resource: the server responded with a status of (\d+)/.test(message.text()) &&
        expectedStatus.has(`${RegExp.$1} ${new URL(where).pathname}`)) return;
    problems.push(`${label}: console error: ${message.text()} (${where})`);
  });
  page.on('requestfailed', (request) => {
    problems.push(`${label}: failed load ${request.url()}: ${request.failure()?.errorText}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !isExpectedNotFound(response.url()) &&
        !expectedStatus.has(`${response.status()} ${new URL(response.url()).pathname}`)) {
      problems.push(`${label}: ${response.status()} for ${response.url()}`);
    }
  });
  page.on('websocket', (socket) => {
    frames.urls.push(socket.url());
    socket.on('framesent', (frame) => frames.sent.push(String(frame.payload)));
    socket.on('framereceived', (frame) => frames.received.push(String(frame.payload)));
  });
  return frames;
}

// ---------------------------------------------------------------------------
// Steps and bounded waits.

let stepCount = 0;

async function step(title, body) {
  ++stepCount;
  try {
    await body();
    if (problems.length) throw new Error(problems.join('\n  '));
  } catch (error) {
    console.log(`not ok ${stepCount} - ${title}\n  ${error.message.replace(/\n/g, '\n  ')}`);
    throw new StepFailure(title);
  }
  console.log(`ok ${stepCount} - ${title}`);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns {ok: true}; throws with its last `detail`.
async function until(what, probe, timeout = kWait) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const result = await probe();
    if (result.ok) return result;
    if (Date.now() > deadline) throw new Error(`${what}: ${result.detail}`);
    await pause(25);
  }
}

function matches(actual, expected) {
  return expected instanceof RegExp ? expected.test(actual) : actual === expected;
}

async function expectText(locator, expected, what) {
  await until(what ?? `text of ${locator}`, async () => {
    const actual = (await locator.count()) ? await locator.first().textContent() : null;
    return { ok: actual !== null && matches(actual, expected),
             detail: `wanted ${JSON.stringify(String(expected))}, shows ${JSON.stringify(actual)}` };
  });
}

async function expectValue(locator, expected, what) {
  await until(what, async () => {
    const actual = await locator.inputValue();
    return { ok: actual === expected, detail: `wanted ${JSON.stringify(expected)}, holds ${JSON.stringify(actual)}` };
  });
}

async function expectSent(frames, text) {
  await until(`frame ${text}`, async () => ({
    ok: frames.sent.includes(text),
    detail: `sent so far: ${JSON.stringify(frames.sent)}`,
  }));
}

function expectNotSent(frames, part) {
  const found = frames.sent.filter((frame) => frame.includes(part));
  if (found.length) throw new Error(`sent what it should not: ${JSON.stringify(found)}`);
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: wanted ${e}, got ${a}`);
}

async function expectOnline(page, state = 'online') {
  await until(`link indicator ${state}`, async () => {
    const src = await page.locator('#linkstate').getAttribute('src');
    return { ok: src === `/webdir/img/${state}.gif`, detail: `shows ${src}` };
  });
}

// The texts of the table rows under `selector`, cell by cell.
async function rowsOf(page, selector) {
  return page.locator(`${selector} tbody tr`).evaluateAll((rows) =>
    rows.map((row) => Array.from(row.cells, (cell) => cell.textContent.trim())));
}

async function expectRows(page, selector, expected, what) {
  await until(what, async () => {
    const rows = await rowsOf(page, selector);
    return { ok: JSON.stringify(rows) === JSON.stringify(expected),
             detail: `wanted ${JSON.stringify(expected)}, shows ${JSON.stringify(rows)}` };
  });
}

// Records every text the "Result:" line shows from now on, also those that
// are replaced before a probe could see them.
async function recordOutput(page) {
  await page.evaluate(() => {
    window.__outputs = [];
    if (window.__observing) return;
    window.__observing = true;
    const output = document.getElementById('output');
    new MutationObserver(() => window.__outputs.push(output.textContent))
      .observe(output, { childList: true, characterData: true, subtree: true });
  });
}
const recordedOutput = (page) => page.evaluate(() => window.__outputs);

// Asks the calling test to do `name` (stop the daemon, start it) and waits
// until it is done.
async function cue(name) {
  fs.writeFileSync(path.join(facts.signals, name), '');
  await until(`the test's ${name}`, async () => ({
    ok: fs.existsSync(path.join(facts.signals, `${name}.done`)), detail: 'not done yet' }), 60000);
}

// Every visible button's text stands out from its background by at least
// 4.5:1 (WCAG AA); a disabled button is exempt.
async function expectButtonContrast(page) {
  const low = await page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const luminance = ([r, g, b]) => [r, g, b].map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const background = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const parts = rgb(getComputedStyle(e).backgroundColor);
        if (parts.length === 3 || (parts.length === 4 && parts[3] > 0)) return parts.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const found = [];
    for (const button of document.querySelectorAll('button, input[type=submit]')) {
      if (button.disabled || !button.offsetParent) continue;
      const fore = luminance(rgb(getComputedStyle(button).color));
      const back = luminance(background(button));
      const ratio = (Math.max(fore, back) + 0.05) / (Math.min(fore, back) + 0.05);
      if (ratio < 4.5) found.push(`${button.textContent || button.value}: ${ratio.toFixed(2)}:1`);
    }
    return found;
  });
  if (low.length) throw new Error(`button text below 4.5:1 contrast: ${low.join(', ')}`);
}

// ---------------------------------------------------------------------------
// The common frame, the looks, the screenshots.

async function expectFrame(page, links, active) {
  expectEqual(await page.title(), 'Quenlix Config', 'title');
  const head = await page.evaluate(() => ({
    sheets: Array.from(document.querySelectorAll('link[rel=stylesheet]'), (l) => l.getAttribute('href')),
    icon: document.querySelector('link[rel=icon]')?.getAttribute('href'),
    loaded: Array.from(document.styleSheets, (s) => new URL(s.href).pathname),
  }));
  expectEqual(head.sheets, ['/webdir/css/siimple.min.css', '/webdir/css/style.css'], 'style sheets');
  expectEqual(head.loaded, head.sheets, 'style sheets loaded');
  expectEqual(head.icon, '/webdir/img/favicon.png', 'page icon');
  const nav = await page.locator('ul.topnav li a').evaluateAll((anchors) => anchors.map((a) => ({
    text: a.textContent, active: a.classList.contains('active'),
    background: getComputedStyle(a).backgroundColor, color: getComputedStyle(a).color,
  })));
  expectEqual(nav.map((link) => link.text), links, 'navigation links');
  for (const link of nav) {
    if (link.color !== 'rgb(255, 255, 255)') throw new Error(`link ${link.text} is ${link.color}`);
    if (link.active !== (link.text === active)) throw new Error(`link ${link.text} active: ${link.active}`);
    if (link.active && link.background !== kActiveLink) {
      throw new Error(`current link on ${link.background}`);
    }
  }
  const bar = await page.locator('ul.topnav').evaluate((ul) => getComputedStyle(ul).backgroundColor);
  expectEqual(bar, kNavBackground, 'navigation bar colour');
  const indicator = await page.locator('ul.topnav li.right #linkstate').boundingBox();
  if (!indicator || indicator.width !== 30 || indicator.height !== 30 ||
      indicator.x + indicator.width < kViewport.width - 80) {
    throw new Error(`link indicator not 30x30 at the bar's right: ${JSON.stringify(indicator)}`);
  }
  if (!(await page.locator('.grid.main #output').count())) throw new Error('no Result line');
}

// Nothing sticks out of the content block, and the page needs no sideways
// scrolling at 1280x800.
async function expectNoOverflow(page) {
  const issues = await page.evaluate(() => {
    const found = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`the page is ${root.scrollWidth}px wide`);
    const main = document.querySelector('.grid.main');
    const edge = main.getBoundingClientRect().right + 1;
    for (const element of main.querySelectorAll('*')) {
      const box = element.getBoundingClientRect();
      if (box.width > 0 && box.right > edge) {
        found.push(`<${element.tagName.toLowerCase()} id="${element.id}" class="${element.className}">` +
                   ` ends at ${Math.round(box.right)}px, the content at ${Math.round(edge)}px`);
      }
      if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX === 'visible' &&
          element.clientWidth > 0 && !['INPUT', 'SELECT', 'BUTTON'].includes(element.tagName)) {
        found.push(`<${element.tagName.toLowerCase()} id="${element.id}"> overflows its box`);
      }
    }
    return found;
  });
  if (issues.length) throw new Error(`overflow at 1280x800:\n${issues.join('\n')}`);
}

async function screenshot(page, name) {
  fs.mkdirSync(facts.shots, { recursive: true });
  const file = path.join(facts.shots, `${scenarioName}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
  console.log(`# screenshot ${file}`);
}

// No element was made from received markup, and none of its script ran.
async function expectNoMarkupRan(page, markers) {
  const state = await page.evaluate((names) => ({
    images: Array.from(document.querySelectorAll('img')).filter((img) => img.id !== 'linkstate').length,
    tags: document.querySelectorAll('.grid.main b, .grid.main i, .grid.main s').length,
    ran: names.filter((name) => window[name] !== undefined),
  }), markers);
  expectEqual(state, { images: 0, tags: 0, ran: [] }, 'elements made from received text');
}

const url = (pathAndQuery) => new URL(pathAndQuery, base).toString();

// ---------------------------------------------------------------------------
// The scenarios.

const kStartLinks = ['Upload', 'UID Manager', 'OpenBox'];
const kZeros = '0'.repeat(32);

const scenarios = {
  async start(context) {
    const page = await context.newPage();
    const frames = watch(page, 'start page');
    // The page's clock stands still: the heartbeat's 5 s pass on demand.
    const start = new Date('2026-01-01T00:00:00Z').getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);

    await step('GET / is the start page, with 32 zeros for each checksum', async () => {
      const root = await page.request.get(url('/'));
      const index = await page.request.get(url('/webdir/index.html'));
      expectEqual(root.status(), 200, 'status of /');
      const body = await root.text();
      if (body !== await index.text()) throw new Error('/ and /webdir/index.html differ');
      expectEqual(body.split(kZeros).length - 1, 2, 'checksum placeholders');
    });

    await step('the greeting fills both checksums; the link indicator is online', async () => {
      await page.goto(url('/'));
      await expectOnline(page);
      await expectText(page.locator('h1'), 'Upload');
      await expectFrame(page, kStartLinks, 'Upload');
      await expectText(page.locator('#pemmd5'), facts.pemMd5, 'push-kit checksum');
      await expectText(page.locator('#notifipemmd5'), facts.notifiPemMd5, 'notification checksum');
      const rows = await rowsOf(page, 'table');
      expectEqual(rows, [
        ['[Riradavad System]Update IosPushKit PEM', `(apns_pushkit.pem) md5: ${facts.pemMd5}`, 'Update'],
        ['[Riradavad System]Update IosNotificationPush PEM',
          `(apns_notification.pem) md5: ${facts.notifiPemMd5}`, 'Update'],
        ['Update APK', '', 'Submit'],
      ], 'certificate table');
      expectEqual(frames.urls, [`ws://${base.host}/fileupload`], 'WebSocket');
    });

    await step('a heartbeat goes every 5000 ms', async () => {
      expectEqual(frames.sent, [], 'frames before the first heartbeat');
      await page.clock.runFor(4900);
      expectEqual(frames.sent, [], 'frames before 5000 ms');
      await page.clock.runFor(100);
      await until('first heartbeat', async () => ({ ok: frames.sent.length === 1, detail: JSON.stringify(frames.sent) }));
      await page.clock.runFor(5000);
      await until('second heartbeat', async () => ({ ok: frames.sent.length === 2, detail: JSON.stringify(frames.sent) }));
      expectEqual(frames.sent, ['{"action":"heartbeat","data":{}}', '{"action":"heartbeat","data":{}}'], 'heartbeats');
      frames.sent.length = 0;
    });

    const size = 4 * 1024 * 1024;
    await step('an upload runs in the background, shows its progress, then the reply', async () => {
      await recordOutput(page);
      const pem = Buffer.alloc(size, 'A');
      await page.locator('input[type=file][name=file]').setInputFiles(
        { name: 'apns_pushkit.pem', mimeType: 'application/x-pem-file', buffer: pem });
      await page.getByRole('button', { name: 'Upload' }).click();
      await expectText(page.locator('#output'),
        new RegExp(`^Result: Written ${size} of POST data to a \\./web/file/apns_pushkit\\.pem file\\s*$`),
        'upload reply');
      const seen = await recordedOutput(page);
      const progress = seen.filter((text) => /^Result: Uploaded \d+ of \d+ bytes$/.test(text));
      if (!progress.length) throw new Error(`no progress shown; the line showed ${JSON.stringify(seen)}`);
      expectEqual(new URL(page.url()).pathname, '/', 'page after the upload');
    });

    await step('a refused upload, whose reply has no body, shows its HTTP status', async () => {
      expectedStatus.add('500 /upload');  // a name too long to store
      await page.locator('input[type=file][name=file]').setInputFiles(
        { name: `${'n'.repeat(120)}.pem`, mimeType: 'application/x-pem-file', buffer: Buffer.from('x') });
      await page.getByRole('button', { name: 'Upload' }).click();
      await expectText(page.locator('#output'), /^Result: Upload failed: HTTP 500 Failed to write to a file\s*$/,
        'refused upload');
      expectedStatus.delete('500 /upload');
    });

    await step('"Update" answers in the Result line', async () => {
      await page.locator('#updatepem').click();
      await expectSent(frames, '{"action":"updatepem","data":{}}');
      await expectText(page.locator('#output'), 'Result: apns_pushkit.pem update success!');
      await page.locator('#updatenotificationpem').click();
      await expectSent(frames, '{"action":"updatenotificationpem","data":{}}');
      await expectText(page.locator('#output'), 'Result: apns_notification.pem update fail!');
    });

    await step('"Submit" sends updateapk, which gets no answer', async () => {
      const before = frames.received.length;
      await page.locator('#updateapk').click();
      await expectSent(frames, '{"action":"updateapk","data":{}}');
      await page.locator('#updatenotificationpem').click();
      // Answers come in the order of the frames: an answer to updateapk
      // would come before this one.
      await until('the answer to the next Update', async () => ({
        ok: frames.received.length > before, detail: 'none yet',
      }));
      expectEqual(frames.received.slice(before),
        ['{"action":"updatenotificationpem","data":"apns_notification.pem update fail!"}'], 'answers');
      await expectNoOverflow(page);
      await expectButtonContrast(page);
      await screenshot(page, 'index');
    });

    await step('a closed link shows the offline indicator', async () => {
      const closed = await context.newPage();
      watch(closed, 'closed start page');
      await closed.routeWebSocket(/\/fileupload$/, (socket) => socket.close());
      await closed.goto(url('/webdir/index.html'));
      await expectOnline(closed, 'offline');
      await closed.close();
    });

    await step('the not-found page', async () => {
      const missing = await context.newPage();
      watch(missing, 'not-found page');
      const response = await missing.goto(url('/webdir/404.html'));
      expectEqual(response.status(), 404, 'status');
      await expectText(missing.locator('h1'), '404 - Page not found');
      expectEqual(await missing.locator('ul.topnav li a').allTextContents(), ['System'], 'navigation');
      await expectNoOverflow(missing);
      await screenshot(missing, '404');
    });
  },

  async uidmanager(context) {
    const page = await context.newPage();
    const frames = watch(page, 'UID manager');
    const fleet = facts.fleet;
    const listed = fleet.map((record, i) => [String(i + 1), ...record, 'Select1 Select2']);
    const slot = (n) => page.locator(`#slot${n} td`);
    const slotCells = async (n) => (await slot(n).allTextContents()).slice(0, 4);
    const listButton = (row, name) =>
      page.locator('#uidlist tbody tr').nth(row).getByRole('button', { name, exact: true });
    const slotButton = (n, name) => page.locator(`#slot${n}`).getByRole('button', { name, exact: true });

    await step('the list shows the imported devices', async () => {
      await page.goto(url('/webdir/uidmanager.html'));
      await expectOnline(page);
      await expectFrame(page, kStartLinks, 'UID Manager');
      await expectText(page.locator('h1'), 'UID Manager');
      await expectRows(page, '#uidlist', listed, 'UID list');
      expectEqual(await page.locator('#uidlist thead td').allTextContents(), ['NO', 'SerialNo', 'MAC', 'UID', ''], 'columns');
      expectEqual(await page.locator('#slot1 button').allTextContents(), ['Delete', 'ReNewUID', 'Restore'], 'slot 1 buttons');
      expectEqual(await page.locator('#slot2 button').allTextContents(), ['Delete', 'ReNewUID'], 'slot 2 buttons');
      expectEqual(frames.urls, [`ws://${base.host}/getuidlist`], 'WebSocket');
    });

    await step('Select1 and Select2 fill the slots; the same row twice is a switch error', async () => {
      await listButton(0, 'Select1').click();
      await listButton(0, 'Select2').click();
      expectEqual(await slotCells(1), ['1', ...fleet[0]], 'slot 1');
      expectEqual(await slotCells(2), ['1', ...fleet[0]], 'slot 2');
      await page.getByRole('button', { name: 'Change UID' }).click();
      await expectText(page.locator('#output'), 'Result: UID Switch Error');
      if (await page.locator('#changedialog').isVisible()) throw new Error('the dialog opened');
      expectNotSent(frames, 'switchuid');
    });

    await step('a serial number with hex letters is copied unchanged', async () => {
      await listButton(2, 'Select2').click();
      expectEqual(await slotCells(2), ['3', ...fleet[2]], 'slot 2');
    });

    await step('ReNewUID sends renewuid; the daemon\'s notice reads as sent, not as done', async () => {
      await slotButton(1, 'ReNewUID').click();
      await expectSent(frames, JSON.stringify({ action: 'renewuid',
        data: { id: fleet[0][0], mac: fleet[0][1], uid: fleet[0][2] } }));
      await expectText(page.locator('#output'), 'Result: Sent: UID ReNew OK, waiting for the device');
    });

    await step('Change UID with two rows asks first; Cancel sends nothing', async () => {
      await listButton(1, 'Select2').click();
      await page.getByRole('button', { name: 'Change UID' }).click();
      const dialog = page.locator('#changedialog');
      await dialog.waitFor({ state: 'visible', timeout: kWait });
      const text = await dialog.textContent();
      for (const part of ['UID Change', fleet[0][2], fleet[1][2], 'Please select an option']) {
        if (!text.includes(part)) throw new Error(`the dialog lacks ${part}: ${text}`);
      }
      await expectButtonContrast(page);
      await screenshot(page, 'uidmanager-dialog');
      for (const part of [fleet[0][0], fleet[1][0]]) {
        if (!text.includes(part)) throw new Error(`the dialog does not name device ${part}: ${text}`);
      }
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden', timeout: kWait });
      await page.getByRole('button', { name: 'Change UID' }).click();
      await dialog.waitFor({ state: 'visible', timeout: kWait });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden', timeout: kWait });
      await page.getByRole('button', { name: 'Change UID' }).click();
      await dialog.waitFor({ state: 'visible', timeout: kWait });
      await page.mouse.click(5, kViewport.height - 5);  // outside the box
      await dialog.waitFor({ state: 'hidden', timeout: kWait });
      expectNotSent(frames, 'switchuid');
    });

    await step('"Change" swaps the UIDs and the list is redrawn', async () => {
      await recordOutput(page);
      await page.getByRole('button', { name: 'Change UID' }).click();
      await page.locator('#changedialog').getByRole('button', { name: 'Change', exact: true }).click();
      await expectSent(frames, JSON.stringify({ action: 'switchuid', data: {
        id1: fleet[0].join(','), id2: fleet[1].join(',') } }));
      await expectText(page.locator('#output'), `Result: ${fleet[0][2]} & ${fleet[1][2]} Change OK`);
      const seen = await recordedOutput(page);
      if (!seen.includes('Result: Start process Switch UID')) {
        throw new Error(`no start notice; the line showed ${JSON.stringify(seen)}`);
      }
      const swapped = listed.map((row) => row.slice());
      swapped[0][3] = fleet[1][2];
      swapped[1][3] = fleet[0][2];
      await expectRows(page, '#uidlist', swapped, 'UID list after the swap');
      expectEqual(await slotCells(1), ['1', fleet[0][0], fleet[0][1], fleet[1][2]], 'slot 1 after the swap');
      expectEqual(await slotCells(2), ['2', fleet[1][0], fleet[1][1], fleet[0][2]], 'slot 2 after the swap');
    });

    await step('Delete empties its slot; an action on an empty slot asks for a record', async () => {
      await slotButton(2, 'Delete').click();
      expectEqual(await slotCells(2), ['', '', '', ''], 'slot 2');
      const before = frames.sent.length;
      await slotButton(2, 'ReNewUID').click();
      await expectText(page.locator('#output'), 'Result: Choose a record for slot 2 first (Select2 in the list)');
      await page.getByRole('button', { name: 'Change UID' }).click();
      await expectText(page.locator('#output'), 'Result: UID Switch Error: choose a record for slot 2 first');
      expectEqual(frames.sent.slice(before).filter((f) => !f.includes('heartbeat')), [], 'frames sent');
      await expectText(page.locator('#count'), `${fleet.length} records`);
      await expectNoOverflow(page);
      await expectButtonContrast(page);
      await screenshot(page, 'uidmanager');
    });

    await step('Restore leads to the restore page with the CID and serial number', async () => {
      await slotButton(1, 'Restore').click();
      // The slot shows the UID the record holds since the swap.
      await expectSent(frames, JSON.stringify({ action: 'getSystem',
        data: { id: fleet[0][0], mac: fleet[0][1], uid: fleet[1][2] } }));
      await page.waitForURL(url(`/webdir/restore.html?CID=${facts.cid}&SerialNO=${facts.device}`), { timeout: kWait });
      await expectText(page.locator('#info'), `[CID:${facts.cid}, SerialNo:${facts.device}]`);
      await expectText(page.locator('#output'), 'Result: Get List completed');
      expectEqual(frames.urls.at(-1), `ws://${base.host}/getdbrestore?CID=${facts.cid}&SerialNO=${facts.device}`, 'WebSocket');
    });
  },

  // Two operators with the UID manager open at once.
  async twopages(context) {
    const fleet = facts.fleet;
    const listed = (rows) => rows.map((record, i) => [String(i + 1), ...record, 'Select1 Select2']);
    const swap = (rows, a, b) => {
      const out = rows.map((row) => row.slice());
      [out[a][2], out[b][2]] = [rows[b][2], rows[a][2]];
      return out;
    };
    const first = await context.newPage();
    const firstFrames = watch(first, 'page P');
    const second = await context.newPage();
    const secondFrames = watch(second, 'page Q');
    // Page Q's link runs through the test, which can hold back the lists the
    // daemon sends after a change, as if Q had not seen them yet.
    let holdLists = false;
    await second.routeWebSocket(/\/getuidlist$/, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => server.send(message));
      server.onMessage((message) => {
        if (holdLists && String(message).startsWith('{"action":"uidlist"')) return;
        socket.send(message);
      });
    });
    const button = (page, row, name) =>
      page.locator('#uidlist tbody tr').nth(row).getByRole('button', { name, exact: true });
    async function swapOn(page, a, b) {
      await button(page, a, 'Select1').click();
      await button(page, b, 'Select2').click();
      await page.getByRole('button', { name: 'Change UID' }).click();
      await page.locator('#changedialog').getByRole('button', { name: 'Change', exact: true }).click();
    }

    await step('both pages list the fleet', async () => {
      await first.goto(url('/webdir/uidmanager.html'));
      await second.goto(url('/webdir/uidmanager.html'));
      await expectOnline(first);
      await expectOnline(second);
      await expectRows(first, '#uidlist', listed(fleet), 'list on P');
      await expectRows(second, '#uidlist', listed(fleet), 'list on Q');
    });

    const swapped = swap(fleet, 0, 1);
    await step('a swap on P redraws the list on Q', async () => {
      await swapOn(first, 0, 1);
      await expectText(first.locator('#output'), `Result: ${fleet[0][2]} & ${fleet[1][2]} Change OK`);
      await expectRows(first, '#uidlist', listed(swapped), 'list on P');
      await expectRows(second, '#uidlist', listed(swapped), 'list on Q');
      await screenshot(second, 'after-swap-on-the-other-page');
    });

    await step('a swap from an out-of-date list is refused and changes nothing', async () => {
      holdLists = true;
      await swapOn(first, 0, 1);  // back to the fleet as imported; Q does not hear of it
      await expectText(first.locator('#output'), `Result: ${swapped[0][2]} & ${swapped[1][2]} Change OK`);
      await expectRows(first, '#uidlist', listed(fleet), 'list on P');
      expectEqual(await rowsOf(second, '#uidlist'), listed(swapped), 'list on Q, out of date');
      // Q swaps devices 1 and 3 with the UIDs its old list shows.
      await swapOn(second, 0, 2);
      await expectSent(secondFrames, JSON.stringify({ action: 'switchuid', data: {
        id1: swapped[0].join(','), id2: swapped[2].join(',') } }));
      await expectText(second.locator('#output'), `Result: ${swapped[0][2]} & ${swapped[2][2]} Change failed`);
      // The refusal carries the table as it stands.
      await expectRows(second, '#uidlist', listed(fleet), 'list on Q after the refusal');
      expectEqual((await second.locator('#slot1 td').allTextContents()).slice(0, 4),
        ['1', ...fleet[0]], 'slot 1 on Q shows the current UID');
      await expectRows(first, '#uidlist', listed(fleet), 'list on P');
      expectNotSent(firstFrames, fleet[2][0]);
      await screenshot(second, 'stale-swap-refused');
    });
  },

  // With the operator credential set: the browser that has it uses the
  // console as before, its WebSocket included; one without gets nothing.
  async credential(context, browser) {
    const page = await context.newPage();
    watch(page, 'UID manager with the credential');
    await step('the UID manager loads, connects and lists the records', async () => {
      const response = await page.goto(url('/webdir/uidmanager.html'));
      expectEqual(response.status(), 200, 'status');
      await expectOnline(page);
      await expectText(page.locator('#linklabel'), 'online');
      await expectText(page.locator('#count'), `${facts.fleet.length} records`);
    });
    await step('a browser without the credential gets 401 and no page', async () => {
      const stranger = await browser.newContext({ viewport: kViewport });
      const other = await stranger.newPage();
      const response = await other.request.get(url('/webdir/uidmanager.html'));
      expectEqual(response.status(), 401, 'status');
      expectEqual(response.headers()['www-authenticate'], 'Basic realm="quenlix console", charset="UTF-8"', 'challenge');
      if ((await response.text()).includes('uidlist')) throw new Error('the page came with the refusal');
      await other.goto(url('/webdir/css/style.css'));  // open to all: a place to run a script
      const upgrade = await other.evaluate((target) => new Promise((resolve) => {
        const socket = new WebSocket(target);
        socket.onopen = () => resolve('open');
        socket.onclose = () => resolve('closed');
      }), `ws://${base.host}/getuidlist`);
      expectEqual(upgrade, 'closed', 'WebSocket without the credential');
      await stranger.close();
    });
  },

  async reconnect(context) {
    const page = await context.newPage();
    const frames = watch(page, 'UID manager');
    const fleet = facts.fleet;
    const listed = fleet.map((record, i) => [String(i + 1), ...record, 'Select1 Select2']);
    const sending = ['#changeuid', '#slot1 .renew', '#slot1 .restore', '#slot2 .renew'];
    const disabled = () => page.evaluate((ids) => ids.map((id) => document.querySelector(id).disabled), sending);

    await step('the page is online and lists the fleet', async () => {
      await page.goto(url('/webdir/uidmanager.html'));
      await expectOnline(page);
      await expectText(page.locator('#linklabel'), 'online');
      await expectRows(page, '#uidlist', listed, 'UID list');
      await page.locator('#uidlist tbody tr').nth(0).getByRole('button', { name: 'Select1' }).click();
      await page.locator('#uidlist tbody tr').nth(1).getByRole('button', { name: 'Select2' }).click();
      expectEqual(await disabled(), [false, false, false, false], 'buttons that send disabled');
    });

    await step('the daemon stops: the page says it is offline and its sending buttons are off', async () => {
      linkMayFail = true;
      await cue('stop-daemon');
      await expectOnline(page, 'offline');
      await expectText(page.locator('#linklabel'), 'offline');
      await expectText(page.locator('#output'), /^Result: Offline: no connection to the daemon/);
      expectEqual(await disabled(), [true, true, true, true], 'buttons that send disabled');
      const before = frames.sent.length;
      await page.evaluate((ids) => ids.forEach((id) => document.querySelector(id).click()), sending);
      if (await page.locator('#changedialog').isVisible()) throw new Error('the dialog opened');
      expectEqual(frames.sent.slice(before), [], 'frames sent while offline');
      await screenshot(page, 'offline');
    });

    await step('the daemon is back: the page reconnects by itself and is greeted again', async () => {
      await cue('start-daemon');
      await expectOnline(page);
      await expectText(page.locator('#linklabel'), 'online');
      await expectText(page.locator('#output'), 'Result: Connected to the daemon again');
      await expectRows(page, '#uidlist', listed, 'UID list after the reconnect');
      expectEqual(await disabled(), [false, false, false, false], 'buttons that send disabled');
      if (frames.urls.length < 2) throw new Error(`no reconnect: ${JSON.stringify(frames.urls)}`);
      expectNotSent(frames, 'switchuid');
      expectNotSent(frames, 'renewuid');
    });

    await step('and works as before', async () => {
      linkMayFail = false;  // every failed attempt came before the one that opened
      await page.getByRole('button', { name: 'Change UID' }).click();
      await page.locator('#changedialog').getByRole('button', { name: 'Change', exact: true }).click();
      await expectText(page.locator('#output'), `Result: ${fleet[0][2]} & ${fleet[1][2]} Change OK`);
    });
  },

  async noanswer(context) {
    const page = await context.newPage();
    const frames = watch(page, 'pages of a silent device');
    await page.clock.install();

    await step('FindDevice to a box that never answers says so after the wait', async () => {
      await page.goto(url('/webdir/openbox.html'));
      await expectOnline(page);
      await page.locator('#serialno').fill(facts.silent);
      await page.getByRole('button', { name: 'FindDevice' }).click();
      await expectSent(frames, JSON.stringify({ action: 'gettoken', data: { SerialNo: facts.silent } }));
      await page.clock.runFor(9000);
      await expectText(page.locator('#output'), 'Result: Get Token.....');
      await page.clock.runFor(1500);
      await expectText(page.locator('#output'),
        `Result: FindDevice (SerialNo ${facts.silent}): the device has not answered`);
      await page.getByRole('button', { name: 'StopLink' }).click();
    });

    await step('a restore page\'s notice to a silent device says so after the wait', async () => {
      await page.goto(url(`/webdir/restore.html?CID=C9&SerialNo=${facts.silent}`));
      await expectOnline(page);
      await expectText(page.locator('#output'), 'Result: Get List completed');
      await page.getByRole('button', { name: 'Notify check cloudcms' }).click();
      await expectSent(frames, JSON.stringify({ action: 'NotifyCloudCms', SerialNo: facts.silent, data: {} }));
      await page.clock.runFor(10500);
      await expectText(page.locator('#output'),
        `Result: Notify check cloudcms (SerialNo ${facts.silent}, CID C9): the device has not answered`);
      await screenshot(page, 'restore-no-answer');
    });
  },

  async notutf8(context) {
    const page = await context.newPage();
    const frames = watch(page, 'restore page of a device that sends bytes not UTF-8');
    const notify = JSON.stringify({ action: 'NotifyCloudCms', SerialNo: facts.silent, data: {} });

    await step('a device text that is not UTF-8 is shown with U+FFFD and the page stays online', async () => {
      await page.goto(url(`/webdir/restore.html?CID=C9&SerialNo=${facts.silent}`));
      await expectOnline(page);
      await expectText(page.locator('#output'), 'Result: Get List completed');
      await page.getByRole('button', { name: 'Notify check cloudcms' }).click();
      await expectSent(frames, notify);
      await cue('device-answers-not-utf8');
      // A browser closes a WebSocket on a text frame that is not UTF-8, and
      // then the page would never show the answer.
      await expectText(page.locator('#output'), 'Result: bad \u{FFFD}\u{FFFD} end');
      await expectOnline(page);
      expectEqual(frames.urls.length, 1, 'WebSocket connections of the page');
      const before = frames.sent.length;
      await page.getByRole('button', { name: 'Notify check cloudcms' }).click();
      await until('the page sends again', async () => ({
        ok: frames.sent.slice(before).includes(notify), detail: JSON.stringify(frames.sent) }));
    });
  },

  async largefleet(context) {
    const page = await context.newPage();
    watch(page, 'UID manager of a large fleet');
    const size = facts.size;
    const serial = (i) => `20001${String(i).padStart(8, '0')}`;
    const hex = (v) => v.toString(16).padStart(2, '0');
    const mac = (i) => `00:10:${hex((i >> 24) & 255)}:${hex((i >> 16) & 255)}:${hex((i >> 8) & 255)}:${hex(i & 255)}`;
    const uid = (i) => `U${String(i).padStart(19, '0')}`;
    const row = (i) => [String(i + 1), serial(i), mac(i), uid(i), 'Select1 Select2'];
    async function filtered(text, count, what) {
      const started = Date.now();
      await page.locator('#filter').fill(text);
      await expectText(page.locator('#count'), count, what);
      console.log(`# filter ${JSON.stringify(text)}: ${count} shown after ${Date.now() - started} ms`);
    }

    await step(`the list counts all ${size} records and shows the first page`, async () => {
      const started = Date.now();
      await page.goto(url('/webdir/uidmanager.html'));
      await until('the count', async () => {
        const count = await page.locator('#count').textContent();
        return { ok: count === `${size} records`, detail: `shows ${count}` };
      }, 120000);
      console.log(`# first render of ${size} records: ${Date.now() - started} ms after the navigation began`);
      const rows = await rowsOf(page, '#uidlist');
      expectEqual(rows.length, 100, 'rows drawn');
      expectEqual(rows[0], row(0), 'first row');
      await expectText(page.locator('#pageinfo'), `Page 1 of ${size / 100}`);
    });

    await step('the filter finds a device by serial number, MAC or UID', async () => {
      const n = 54321;
      for (const text of [serial(n), mac(n).toUpperCase(), uid(n)]) {
        await filtered(text, `1 of ${size} records`, `count for ${text}`);
        await expectRows(page, '#uidlist', [row(n)], `rows for ${text}`);
      }
      await filtered('2000100099', `1000 of ${size} records`, 'count for a serial prefix');
      await expectText(page.locator('#pageinfo'), 'Page 1 of 10');
      await page.getByRole('button', { name: 'Next' }).click();
      await expectText(page.locator('#pageinfo'), 'Page 2 of 10');
      expectEqual((await rowsOf(page, '#uidlist'))[0], row(99100), 'first row of page 2');
      await page.locator('#uidlist tbody tr').nth(0).getByRole('button', { name: 'Select1' }).click();
      expectEqual((await page.locator('#slot1 td').allTextContents()).slice(0, 4), row(99100).slice(0, 4), 'slot 1');
      await filtered('no such device', `0 of ${size} records`, 'count for nothing');
      await filtered('', `${size} records`, 'count without a filter');
    });

    await step('identities never break inside; a narrow window scrolls the table sideways', async () => {
      const styles = await page.locator('#uidlist tbody tr').first().locator('td')
        .evaluateAll((cells) => cells.slice(1, 4).map((cell) => getComputedStyle(cell).whiteSpace));
      expectEqual(styles, ['nowrap', 'nowrap', 'nowrap'], 'white-space of serial, MAC and UID');
      await page.setViewportSize({ width: 420, height: 800 });
      const layout = await page.evaluate(() => {
        const root = document.documentElement;
        const list = document.querySelector('#uidlist').parentElement;
        return { page: root.scrollWidth <= root.clientWidth, scrolls: getComputedStyle(list).overflowX,
                 wider: list.scrollWidth > list.clientWidth };
      });
      expectEqual(layout, { page: true, scrolls: 'auto', wider: true }, 'layout at 420 px');
      await screenshot(page, 'narrow');
      await page.setViewportSize(kViewport);
    });
  },

  async restore(context) {
    const page = await context.newPage();
    const frames = watch(page, 'restore page');
    const links = ['Upload', 'UID Manager', 'DB Restore'];
    const dialog = page.locator('#confirmdialog');

    await step('without a query the page connects to /getdbrestore alone', async () => {
      await page.goto(url('/webdir/restore.html'));
      await expectText(page.locator('#output'), 'Result: Get List completed');
      expectEqual(frames.urls, [`ws://${base.host}/getdbrestore`], 'WebSocket');
    });

    await step('the greeting fills the table: name, date, size', async () => {
      await page.goto(url(`/webdir/restore.html?CID=${facts.cid}&SerialNo=${facts.device}`));
      await expectOnline(page);
      await expectFrame(page, links, 'DB Restore');
      await expectText(page.locator('h1'), 'DB Restore');
      await expectText(page.locator('#info'), `[CID:${facts.cid}, SerialNo:${facts.device}]`);
      await expectText(page.locator('#output'), 'Result: Get List completed');
      expectEqual(await page.locator('#backups thead td').allTextContents(), ['NO', 'FileName', 'Date', 'Size', ''], 'columns');
      await expectRows(page, '#backups', [
        ['1', 'localcms_20240305.zip', '24/3/7 9:5', '7', 'Restore'],
        ['2', 'localcms_20240301.zip', '24/3/7 9:5', '5', 'Restore'],
      ], 'backups');
      expectEqual(frames.urls.at(-1), `ws://${base.host}/getdbrestore?CID=${facts.cid}&SerialNo=${facts.device}`, 'WebSocket');
      await expectNoOverflow(page);
      await expectButtonContrast(page);
      await screenshot(page, 'restore');
    });

    const restoreFrame = JSON.stringify({ action: 'DBrestoreFile', SerialNo: facts.device,
      data: { file: `${facts.cid}/localcms_20240301.zip` } });
    await step('"Restore" asks for confirmation; Cancel sends nothing', async () => {
      await page.locator('#backups tbody tr').nth(1).getByRole('button', { name: 'Restore' }).click();
      await dialog.waitFor({ state: 'visible', timeout: kWait });
      await expectText(page.locator('#dialogtitle'), 'DB Restore');
      await expectText(page.locator('#dialogname'), 'localcms_20240301.zip');
      await expectText(page.locator('#dialogconfirm'), 'Restore');
      if (!(await dialog.textContent()).includes('Please select an option')) throw new Error('no question');
      await expectButtonContrast(page);
      await screenshot(page, 'restore-dialog');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden', timeout: kWait });
      expectNotSent(frames, 'DBrestoreFile');
    });

    await step('confirming sends DBrestoreFile and shows the device\'s answer', async () => {
      await page.locator('#backups tbody tr').nth(1).getByRole('button', { name: 'Restore' }).click();
      await dialog.getByRole('button', { name: 'Restore' }).click();
      await expectSent(frames, restoreFrame);
      await expectText(page.locator('#output'), 'Result: Restore DB OK');
      if (await dialog.isVisible()) throw new Error('the dialog stayed');
    });

    await step('"Notify Device Reboot" asks, then sends reboot', async () => {
      await page.getByRole('button', { name: 'Notify Device Reboot' }).click();
      await dialog.waitFor({ state: 'visible', timeout: kWait });
      await expectText(page.locator('#dialogtitle'), 'Reboot');
      await expectText(page.locator('#dialogname'), 'Device Reboot');
      await expectText(page.locator('#dialogconfirm'), 'Reboot');
      await dialog.getByRole('button', { name: 'Reboot' }).click();
      await expectSent(frames, JSON.stringify({ action: 'reboot', SerialNo: facts.device, data: {} }));
      await expectText(page.locator('#output'), 'Result: Reboot OK');
    });

    for (const [button, action, answer] of [
      ['Notify check cloudcms', 'NotifyCloudCms', 'Notify check cloudcms OK'],
      ['Notify Synchronous DB', 'NotifySyncDB', 'Notify Synchronous DB OK'],
    ]) {
      await step(`"${button}" resets the line, sends ${action} and shows the answer`, async () => {
        await recordOutput(page);
        await page.getByRole('button', { name: button }).click();
        await expectSent(frames, JSON.stringify({ action, SerialNo: facts.device, data: {} }));
        await expectText(page.locator('#output'), `Result: ${answer}`);
        expectEqual((await recordedOutput(page))[0], 'Result:', 'first text after the click');
      });
    }

    await step('only the confirmed orders went out', async () => {
      expectEqual(frames.sent.filter((f) => !f.includes('"heartbeat"')).map((f) => JSON.parse(f).action),
        ['DBrestoreFile', 'reboot', 'NotifyCloudCms', 'NotifySyncDB'], 'frames sent');
    });
  },

  async openbox(context) {
    const page = await context.newPage();
    const frames = watch(page, 'box-opening page');
    const buttons = ['#openbox', '#report', '#getdeviceinfo', '#getcalllist'];

    // Which step box is framed in blue, and which step buttons are enabled.
    async function expectStep(current, enabled, heading) {
      await until(`step ${current}`, async () => {
        const state = await page.evaluate(([ids, blue]) => ({
          current: Array.from(document.querySelectorAll('.step'))
            .filter((box) => getComputedStyle(box).borderTopColor === blue)
            .map((box) => box.id),
          style: Array.from(document.querySelectorAll('.step.current'),
            (box) => `${getComputedStyle(box).borderTopStyle} ${getComputedStyle(box).borderTopWidth}`),
          enabled: ids.filter((id) => !document.querySelector(id).disabled),
          heading: document.querySelector('h1').textContent,
        }), [buttons, kCurrentStep]);
        const wanted = { current: current === null ? [] : [`step${current}`],
          style: current === null ? [] : ['solid 4px'], enabled, heading };
        return { ok: JSON.stringify(state) === JSON.stringify(wanted),
                 detail: `wanted ${JSON.stringify(wanted)}, shows ${JSON.stringify(state)}` };
      });
    }

    await step('the idle greeting: step 0, steps 1 to 4 disabled', async () => {
      await page.goto(url('/webdir/openbox.html'));
      await expectOnline(page);
      await expectFrame(page, kStartLinks, 'OpenBox');
      await expectStep(0, [], 'Open Box Process');
      expectEqual(await page.locator('.step h4').allTextContents(),
        ['[STEP 0]', '[STEP 1]', '[STEP 2]', '[STEP 3]', '[STEP 4]'], 'step boxes');
      const fields = await page.evaluate(() => ({
        serial: document.getElementById('serialno').maxLength,
        account: document.getElementById('account').maxLength,
        password: [document.getElementById('password').type, document.getElementById('password').maxLength],
        model: Array.from(document.getElementById('modeltype').options, (o) => [o.value, o.text]),
        chosen: document.getElementById('modeltype').value,
      }));
      expectEqual(fields, { serial: 24, account: 16, password: ['password', 16],
        model: [['0', 'CameraGateway'], ['1', 'ManagerGateway']], chosen: '0' }, 'inputs');
      expectEqual(frames.urls, [`ws://${base.host}/openbox`], 'WebSocket');
    });

    await step('FindDevice asks for the token and moves on to step 1', async () => {
      await recordOutput(page);
      await page.locator('#serialno').fill(facts.device);
      await page.getByRole('button', { name: 'FindDevice' }).click();
      await expectSent(frames, JSON.stringify({ action: 'gettoken', data: { SerialNo: facts.device } }));
      await expectText(page.locator('#output'), 'Result: Get Token succeed');
      expectEqual((await recordedOutput(page))[0], 'Result: Get Token.....', 'first text after the click');
      await expectText(page.locator('#token'), facts.token, 'token');
      await expectValue(page.locator('#serialno'), facts.device, 'serial number');
      await expectStep(1, ['#openbox'], 'Open Box Process');
    });

    await step('OpenBox sends the dealer and the model type; step 2 follows', async () => {
      await page.locator('#account').fill('dealer7');
      await page.locator('#password').fill('pw-1234');
      await page.locator('#modeltype').selectOption('1');
      await page.getByRole('button', { name: 'OpenBox' }).click();
      await expectSent(frames, JSON.stringify({ action: 'openbox',
        data: { Account: 'dealer7', Password: 'pw-1234', MSubtype: '1' } }));
      await expectText(page.locator('#output'), 'Result: Device Open Box succeed');
      await expectStep(2, ['#report'], 'Open Box Process');
      await expectNoOverflow(page);
      await expectButtonContrast(page);
      await screenshot(page, 'openbox');
    });

    for (const [box, id, action, answer, next] of [
      [2, '#report', 'reportdeviceinfo', 'Device reportbasedata succeed', 3],
      [3, '#getdeviceinfo', 'getdeviceinfo', 'Get Device Infomation succeed', 4],
    ]) {
      await step(`step ${box} sends ${action}; the highlight moves to step ${next}`, async () => {
        await page.locator(id).click();
        await expectSent(frames, JSON.stringify({ action, data: {} }));
        await expectText(page.locator('#output'), `Result: ${answer}`);
        await expectStep(next, [buttons[next - 1]], 'Open Box Process');
      });
    }

    await step('step 4 ends the exchange: the heading says [succeed]', async () => {
      await page.locator('#getcalllist').click();
      await expectSent(frames, '{"action":"getcalllist","data":{}}');
      await expectText(page.locator('#output'), 'Result: Get Call List succeed');
      await expectStep(null, [], 'Open Box Process [succeed]');
      await screenshot(page, 'openbox-succeed');
    });

    await step('a page opened now is greeted with the finished exchange', async () => {
      await page.reload();
      await expectOnline(page);
      await expectStep(null, [], 'Open Box Process [succeed]');
      await expectText(page.locator('#token'), facts.token, 'token');
      await expectValue(page.locator('#serialno'), facts.device, 'serial number');
    });

    await step('StopLink resets it', async () => {
      await page.getByRole('button', { name: 'StopLink' }).click();
      await expectSent(frames, '{"action":"stoplinkdevice","data":{}}');
      await expectStep(0, [], 'Open Box Process');
      await expectValue(page.locator('#serialno'), '', 'serial number');
      await expectText(page.locator('#token'), /^\s*$/, 'token');
    });
  },

  async hostile(context) {
    const page = await context.newPage();
    watch(page, 'hostile texts');
    const markers = ['__x', '__u', '__xss'];

    await step('records with markup are listed as text', async () => {
      await page.goto(url('/webdir/uidmanager.html'));
      await until('two rows', async () => {
        const rows = await rowsOf(page, '#uidlist');
        return { ok: rows.length === 2, detail: JSON.stringify(rows) };
      });
      const rows = (await rowsOf(page, '#uidlist')).map((row) => row.slice(1, 4));
      const sorted = rows.slice().sort();
      expectEqual(sorted, [['20001ABCDEF01', '00:11:22:33:44:aa', '<img src=x onerror=__u=1>'],
        ['<b>20001bold</b>', '<i>mac</i>', '<s>uid</s>']].sort(), 'rows');
      const hostileRow = rows.findIndex((row) => row[0] === facts.hostile);
      await page.locator('#uidlist tbody tr').nth(hostileRow).getByRole('button', { name: 'Select1' }).click();
      expectEqual((await page.locator('#slot1 td').allTextContents())[3], '<img src=x onerror=__u=1>', 'slot UID');
      await expectNoMarkupRan(page, markers);
      await screenshot(page, 'uidmanager');
    });

    await step('a device\'s CID with markup is shown as text on the restore page', async () => {
      await page.locator('#slot1').getByRole('button', { name: 'Restore' }).click();
      await page.waitForURL(/\/webdir\/restore\.html\?/, { timeout: kWait });
      await expectText(page.locator('#info'), `[CID:${facts.hostileCid}, SerialNo:${facts.hostile}]`);
      await expectText(page.locator('#output'), 'Result: Get List completed');
      await expectNoMarkupRan(page, markers);
      await screenshot(page, 'restore');
    });

    await step('a device\'s token with markup is shown as text on the box-opening page', async () => {
      await page.goto(url('/webdir/openbox.html'));
      await expectOnline(page);
      await page.locator('#serialno').fill(facts.hostile);
      await page.getByRole('button', { name: 'FindDevice' }).click();
      await expectText(page.locator('#output'), 'Result: Get Token succeed');
      await expectText(page.locator('#token'), facts.hostileToken, 'token');
      await expectNoMarkupRan(page, markers);
      await screenshot(page, 'openbox');
      await page.getByRole('button', { name: 'StopLink' }).click();
      await expectValue(page.locator('#serialno'), '', 'serial number after StopLink');
    });
  },
};

// ---------------------------------------------------------------------------

function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps installs it)');
}

async function main() {
  const scenario = scenarios[scenarioName];
  if (!scenario) {
    console.log(`usage: node console_pages.mjs {${Object.keys(scenarios).join('|')}} FACTS`);
    return 2;
  }
  let browser = null;
  try {
    browser = await chromium.launch({ executablePath: findChromium() });
    const context = await browser.newContext({ viewport: kViewport,
      ...(facts.user ? { httpCredentials: { username: facts.user, password: facts.password } } : {}) });
    await context.route('**/*', async (route) => {
      const target = new URL(route.request().url());
      // Every request stays on the daemon: the console works offline.
      if (target.host === base.host) return route.continue();
      problems.push(`request that leaves the machine: ${target.href}`);
      return route.abort();
    });
    await scenario(context, browser);
    console.log(`# ${scenarioName}: ${stepCount} steps passed`);
    return 0;
  } catch (error) {
    if (!(error instanceof StepFailure)) console.log(`not ok - ${error.stack ?? error}`);
    return 1;
  } finally {
    await browser?.close();
  }
}

process.exitCode = await main();
