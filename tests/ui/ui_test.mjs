// The page of `vrel ui` in a real browser: Debian's Chromium, headless, driven by puppeteer-core,
// against a temporary home: it loads with the token and is refused without it or under another
// host name, shows the agents and the messages, updates live when another process sends, sends
// a message that the target's `vrel inbox` then reads, and shows a <script> body as text.
//
// Run: node --test ui_test.mjs, with VREL_COMMAND set to the built vrel program and CHROMIUM to
// the browser; VREL_UI_SCREENSHOT, when set, names a PNG file to save the page into.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import puppeteer from 'puppeteer-core';

const vrel = process.env.VREL_COMMAND;
const chromium = process.env.CHROMIUM;
assert.ok(vrel, 'VREL_COMMAND must name the vrel program');
assert.ok(chromium, 'CHROMIUM must name the browser');

const step = 20000;  // the longest any single wait of these tests may take, in milliseconds
let home;
let profile;
let server;
let address;
let browser;
let page;

function run(args) {
  return new Promise((resolve, reject) => {
    execFile(vrel, args, { env: { ZUT_HOME: home } }, (error, stdout, stderr) =>
      (error ? reject(new Error(`vrel ${args.join(' ')}: ${stderr}`)) : resolve(stdout)));
  });
}

// A plain request with the headers given, outside the browser (which would set its own Host).
function request(url, headers = {}, method = 'GET', body = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.setTimeout(step, () => req.destroy(new Error('timed out')));
    req.end(body);
  });
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'vrel-ui-'));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vrel-ui-chromium-'));
  // alice and bob run (their recorded process is this one, which is alive); carol has left.
  for (const id of ['alice', 'bob', 'carol']) {
    await run(['join', id, '--pid', String(process.pid), '--state', id === 'alice' ? 'live' : 'listener']);
  }
  await run(['leave', 'carol']);
  await run(['send', '--from', 'alice', 'bob', 'Can you review the parser change?']);
  await run(['send', '--from', 'bob', 'alice', 'On it: two comments so far.']);
  await run(['send', '--from', 'alice', 'carol', 'The build is green again.']);

  server = spawn(vrel, ['ui', '--no-open'], { env: { ZUT_HOME: home }, stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await Promise.race([
    readline.createInterface({ input: server.stdout })[Symbol.asyncIterator]().next()
      .then((next) => [next.value]),
    new Promise((_, reject) => setTimeout(() => reject(new Error('vrel ui printed nothing')), step)),
  ]);
  address = new URL(JSON.parse(line).url);
  assert.equal(address.hostname, '127.0.0.1');
  assert.match(address.searchParams.get('token'), /^[0-9a-f]{64}$/);

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(step);
  await page.setViewport({ width: 1200, height: 720 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const ended = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
    server.kill('SIGTERM');
    const { code } = await ended;
    assert.equal(code, 0, 'vrel ui ends cleanly on SIGTERM');
  }
  for (const dir of [home, profile]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const timelineText = () => page.$$eval('#timeline .message', (items) => items.map((m) => m.textContent));

test('the page loads with the token and shows the agents and the messages', { timeout: 60000 }, async () => {
  const response = await page.goto(address.href);
  assert.equal(response.status(), 200);
  await page.waitForSelector('#connection[data-state="live"]');
  await page.waitForSelector('#agents li[data-id="carol"]');
  const agents = await page.$$eval('#agents li', (items) => items.map((li) => ({
    id: li.dataset.id, online: li.classList.contains('online'),
    pending: li.querySelector('.pending-count').textContent,
    meta: li.querySelector('.agent-meta').textContent,
  })));
  assert.deepEqual(agents, [
    { id: 'alice', online: true, pending: '1', meta: 'online · live' },
    { id: 'bob', online: true, pending: '1', meta: 'online · listener' },
    { id: 'carol', online: false, pending: '1', meta: 'offline · listener' },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#timeline .message').length === 3);
  const messages = await page.$$eval('#timeline .message', (items) => items.map((m) => ({
    from: m.querySelector('.from').textContent, to: m.querySelector('.to').textContent,
    status: m.querySelector('.status').textContent, body: m.querySelector('.body').textContent,
  })));
  // Oldest first; within one second by recipient.
  const order = messages.map((m) => `${m.from}→${m.to}: ${m.body} (${m.status})`);
  if (order[0].startsWith('bob→alice')) order.splice(0, 2, order[1], order[0]);
  assert.deepEqual(order, [
    'alice→bob: Can you review the parser change? (pending)',
    'bob→alice: On it: two comments so far. (pending)',
    'alice→carol: The build is green again. (pending)',
  ]);

  // Filtering by agent and by text.
  await page.click('#agents li[data-id="carol"]');
  await page.waitForFunction(() => document.querySelectorAll('#timeline .message').length === 1);
  await page.click('#agents li[data-id="carol"]');
  await page.type('#filter-text', 'COMMENTS');
  await page.waitForFunction(() => document.querySelectorAll('#timeline .message').length === 1);
  assert.match((await timelineText())[0], /two comments/);
  await page.$eval('#filter-text', (input) => { input.value = ''; });
  await page.type('#filter-text', ' ');
  await page.keyboard.press('Backspace');
  await page.waitForFunction(() => document.querySelectorAll('#timeline .message').length === 3);
});

test('requests without the token, under another host name or from another origin are refused', { timeout: 60000 }, async () => {
  const withoutToken = new URL(address.href);
  withoutToken.search = '';
  const refusedPage = await browser.newPage();
  try {
    assert.equal((await refusedPage.goto(withoutToken.href)).status(), 403);
    assert.match(await refusedPage.$eval('body', (b) => b.textContent), /missing or wrong token/);
    // A name that leads to 127.0.0.1 is not the address served (DNS rebinding).
    const renamed = new URL(address.href);
    renamed.hostname = 'localhost';
    assert.equal((await refusedPage.goto(renamed.href)).status(), 403);
  } finally {
    await refusedPage.close();
  }
  const port = address.port;
  const sendUrl = new URL('/api/send', address.origin);
  sendUrl.search = address.search;
  assert.equal((await request(address.href, { Host: `rebound.example:${port}` })).status, 403);
  const body = JSON.stringify({ to: 'bob', body: 'forged' });
  const json = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  assert.equal((await request(sendUrl, { ...json, Origin: 'http://evil.example' }, 'POST', body)).status, 403);
  assert.equal((await request(sendUrl, json, 'POST', body)).status, 403);
  const inbox = JSON.parse(await run(['inbox', 'bob', '--peek']));
  assert.ok(!inbox.messages.some((m) => m.body === 'forged'));
});

test('the page updates live when another process sends', { timeout: 60000 }, async () => {
  await run(['send', '--from', 'carol', 'alice', 'Sent from another process']);
  await page.waitForFunction(() => [...document.querySelectorAll('#timeline .body')]
    .some((b) => b.textContent === 'Sent from another process'));
  await page.waitForFunction(() =>
    document.querySelector('#agents li[data-id="alice"] .pending-count').textContent === '2');
  // A delivery shows too: bob reads his inbox.
  await run(['inbox', 'bob']);
  await page.waitForFunction(() => [...document.querySelectorAll('#timeline .message')]
    .some((m) => m.dataset.to === 'bob' && m.querySelector('.status').textContent === 'delivered'));
});

test('a message sent from the page is what the target reads from its inbox', { timeout: 60000 }, async () => {
  await page.select('#send-to', 'bob');
  await page.$eval('#send-from', (input) => { input.value = ''; });
  await page.type('#send-from', 'human');
  await page.type('#send-body', 'Please also update the README.');
  await page.click('#send-button');
  await page.waitForFunction(() => document.querySelector('#send-result').textContent === 'bob: sent');
  const inbox = JSON.parse(await run(['inbox', 'bob']));
  assert.deepEqual(inbox.messages.map((m) => [m.from, m.body]), [['human', 'Please also update the README.']]);
  await page.waitForFunction(() => document.querySelectorAll('#timeline .status.delivered').length === 2);

  if (process.env.VREL_UI_SCREENSHOT) {
    await page.$eval('#send-result', (output) => { output.textContent = ''; });
    await page.screenshot({ path: process.env.VREL_UI_SCREENSHOT });
  }
});

test('a message holding markup is shown as text and never run', { timeout: 60000 }, async () => {
  const hostile = '<script>window.__ran = 1</script><img src="x" onerror="window.__ran = 2"><b>bold?</b>';
  await run(['send', '--from', 'bob', 'carol', hostile]);
  await page.waitForFunction((text) => [...document.querySelectorAll('#timeline .body')]
    .some((b) => b.textContent === text), {}, hostile);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.$$eval('#timeline .body script, #timeline .body img, #timeline .body b',
    (nodes) => nodes.length), 0);
});
