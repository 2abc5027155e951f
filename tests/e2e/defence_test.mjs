// The spam defence where its users meet it: the site installed by the
// program's own installer with every defence on (honeypot, origins,
// rate limits, proof-of-work challenge), published by lighttpd, mailing
// through a real Postfix. Headless Chromium uses the example form
// (examples/contact.html) with the real `altcha` widget from npm served
// beside it, which fetches and solves the program's challenge; the
// submission must be mailed. A replayed payload, an expired one, one signed
// with another key and one with a wrong number are refused; the honeypot
// filled, missing and empty; origins listed, unlisted and absent; a GET
// that a page of another site makes the browser send (an image, no Origin,
// no Referer) is refused; and the rate limit answers 429 once its
// allowance is used.
//
// Environment (set by tests/e2e/CMakeLists.txt): PV_CGI, PV_E2E_OUT,
// PV_E2E_REQUIRE, PV_CHROMIUM, as for form_test.mjs. Exit status 77 means
// skipped.

import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Lighttpd, Postfix, freePort, installSite } from './servers.mjs';
import { cleanUpAfter, launchBrowser, requirePrerequisites } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const CGI = process.env.PV_CGI || '';
const OUT = process.env.PV_E2E_OUT || path.join(os.tmpdir(), 'postvane-e2e-defence');
const CHROMIUM = process.env.PV_CHROMIUM || '/usr/bin/chromium';
const EXAMPLE = path.join(repo, 'examples', 'contact.html');
const WIDGET = path.join(here, 'node_modules', 'altcha', 'dist', 'altcha.js');

requirePrerequisites({ cgi: CGI, chromium: CHROMIUM, here, files: [[WIDGET, 'the altcha widget']] });

const { chromium } = await import('playwright-core');

const GOOD = { email: 'visitor@example.org', name: 'Jo Tester', message: 'Hello from the defence test.' };
const CHECK_FAILED = "The form's spam check failed; please reload the page and send it again";
const NEEDS_SCRIPT =
  "This form's spam check needs JavaScript; please turn JavaScript on, reload the page and send it again";
const RATE = 15;

let tmp;
let postfix;
let web;
let site;
let browser;
let origin;
const logs = [];

const readOr = (file, dflt = '') => { try { return fs.readFileSync(file, 'latin1'); } catch { return dflt; } };
const records = (file) => (readOr(file).match(/^--RECORD-ENDS-+$/gm) || []).length;
const spamFile = () => path.join(site.work, 'postvane.spam');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const hmac = (key, s) => crypto.createHmac('sha256', key).update(s).digest('hex');
const b64json = (o) => Buffer.from(JSON.stringify(o)).toString('base64');

// A POST to the program; headers as given (fetch adds no Origin of its own).
async function post(fields, headers = {}) {
  const r = await fetch(`http://127.0.0.1:${web.port}/scripts/postvane.cgi`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json', ...headers },
    body: new URLSearchParams(fields).toString(),
  });
  return { status: r.status, headers: r.headers, json: await r.json().catch(() => null) };
}

async function challenge() {
  const r = await fetch(`http://127.0.0.1:${web.port}/scripts/postvane.cgi?challenge`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('cache-control'), 'no-store');
  return r.json();
}

// What a browser does with a challenge, in node.
function solve(c, { number, signature } = {}) {
  let n = 0;
  while (n <= c.maxnumber && sha256(c.salt + n) !== c.challenge) n += 1;
  return b64json({ algorithm: c.algorithm, challenge: c.challenge, number: number ?? n, salt: c.salt,
    signature: signature ?? c.signature });
}

// The log lines written while fn ran.
async function logDuring(fn) {
  const before = readOr(site.log).length;
  const result = await fn();
  return { result, lines: readOr(site.log).slice(before).split('\n').filter(Boolean) };
}

before(async () => {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-e2e-defence-'));
  fs.chmodSync(tmp, 0o755);

  postfix = new Postfix(path.join(tmp, 'postfix'));
  logs.push(['postfix.maillog', postfix.maillog]);
  postfix.configure(await freePort());
  await postfix.start();

  site = installSite(path.join(tmp, 'site'), CGI, `127.0.0.1:${postfix.port}`);
  assert.equal(site.installStatus, 0, site.installOutput);
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  // Every defence on, as the demo has it; a small challenge keeps the
  // browser's work short.
  fs.appendFileSync(site.ini, [
    'honeypot website', `origins ${origin}`, `rate_limit ${RATE}/3600`, 'rate_limit_total 200/3600',
    'challenge yes', 'challenge_max 20000', ''].join('\n'));
  logs.push(['postvane.log', site.log], ['postvane.rec', site.record], ['postvane.spam', spamFile()],
    ['postvane.ini', site.ini]);
  fs.copyFileSync(EXAMPLE, path.join(site.www, 'contact.html'));
  fs.copyFileSync(WIDGET, path.join(site.www, 'altcha.js'));

  // A module script must come with a JavaScript type, or the browser
  // refuses to run it.
  web = new Lighttpd(path.join(tmp, 'lighttpd'), {
    docroot: site.www, cgibin: site.cgibin, port, extra: ['mimetype.assign += (".js" => "text/javascript")'],
  });
  logs.push(['lighttpd.error.log', web.errorLog], ['lighttpd.access.log', web.accessLog]);
  await web.start();
  browser = await launchBrowser(chromium, CHROMIUM);
});

cleanUpAfter({ out: OUT, limitSeconds: 200, state: () => ({ browser, servers: [web, postfix], logs, tmp }) });

// Opens the example form in a fresh tab, lets the page's spam check run,
// fills the fields (and, with `trap`, the hidden honeypot as a bot would),
// sends it and returns the program's answer and the posted body.
async function sendExample(name, { trap = '', widget = true, again = false } = {}) {
  const context = await browser.newContext();
  const tab = await context.newPage();
  tab.setDefaultTimeout(30000);
  try {
    assert.equal((await tab.goto(`${origin}/contact.html`)).status(), 200);
    // The real widget, loaded from the site, shows itself and solves the
    // challenge the page fetched.
    if (widget) await tab.locator('altcha-widget').waitFor();
    await tab.waitForFunction(() => document.querySelector('input[name="altcha"]')?.value);
    await tab.locator('#email').fill(GOOD.email);
    await tab.locator('#name').fill(GOOD.name);
    await tab.locator('#message').fill(GOOD.message);
    if (trap) await tab.evaluate((v) => { document.getElementById('website').value = v; }, trap);
    await tab.screenshot({ path: path.join(OUT, `${name}-form.png`), fullPage: true });
    const send = async (shotName) => {
      const answered = tab.waitForResponse((r) => r.url().endsWith('/scripts/postvane.cgi') && r.request().method() === 'POST');
      await tab.locator('button[type="submit"]').click();
      const resp = await answered;
      await tab.locator('#result.ok, #result.failed').waitFor();
      await tab.screenshot({ path: path.join(OUT, `${shotName}-answer.png`), fullPage: true });
      return { status: resp.status(), posted: new URLSearchParams(resp.request().postData() || ''),
        origin: (await resp.request().allHeaders()).origin, result: await tab.locator('#result').innerText() };
    };
    const first = await send(name);
    if (!again) return first;
    // A second message from the same page needs a fresh challenge, which
    // the page has solved before it is sent.
    await tab.locator('#result.ok, #result.failed').evaluate((el) => { el.className = ''; el.textContent = ''; });
    await tab.locator('#email').fill(GOOD.email);
    await tab.locator('#message').fill(`${GOOD.message} Again.`);
    // (The widget's box must be ticked again before the browser lets the
    // form go, as a person sees.)
    await tab.waitForFunction(() => document.querySelector('input[name="altcha"]')?.value);
    return { first, second: await send(`${name}-again`) };
  } finally {
    await context.close();
  }
}

let replay = null;
const pending = [];  // challenges fetched ahead for the posts below  // the fields the browser posted, payload and all

test('the altcha widget solves the challenge on the example form and the post is mailed', async () => {
  const before = records(site.record);
  const { result: both, lines } = await logDuring(() => sendExample('widget', { again: true }));
  const r = both.first;
  assert.equal(r.status, 200, r.result);
  assert.match(r.result, /Thank you/);
  assert.equal(r.origin, origin, 'the browser sent its Origin, which is listed');
  assert.equal(r.posted.get('website'), '', 'the honeypot went empty');
  const payload = JSON.parse(Buffer.from(r.posted.get('altcha'), 'base64').toString());
  assert.equal(payload.algorithm, 'SHA-256');
  assert.equal(sha256(payload.salt + payload.number), payload.challenge);
  assert.equal(both.second.status, 200, both.second.result);
  assert.notEqual(both.second.posted.get('altcha'), r.posted.get('altcha'), 'a fresh challenge for the second');
  assert.equal(records(site.record), before + 2);
  assert.ok(await postfix.waitDelivered(2, 20000), `delivered: ${postfix.logText()}`);
  assert.ok(lines.some((l) => l.endsWith('Challenge sent')), lines.join('\n'));
  assert.ok(lines.some((l) => l.endsWith('Finished ok')), lines.join('\n'));
  replay = Object.fromEntries(r.posted);
});

test('without the widget on the site, the page solves the challenge with its own few lines', async () => {
  const widget = path.join(site.www, 'altcha.js');
  fs.renameSync(widget, `${widget}.away`);
  try {
    const before = records(site.record);
    const { first, second } = await sendExample('own-solver', { widget: false, again: true });
    for (const r of [first, second]) {
      assert.equal(r.status, 200, r.result);
      assert.match(r.result, /Thank you/);
    }
    assert.notEqual(second.posted.get('altcha'), first.posted.get('altcha'), 'a fresh challenge for the second');
    assert.equal(records(site.record), before + 2);
    assert.ok(await postfix.waitDelivered(4, 20000), `delivered: ${postfix.logText()}`);
  } finally {
    fs.renameSync(`${widget}.away`, widget);
  }
});

test('a replayed, expired, foreign-signed or wrongly solved payload is refused: 403, nothing kept', async () => {
  assert.ok(replay, 'the widget test ran first');
  const key = fs.readFileSync(path.join(site.work, 'postvane.key'));
  assert.equal(key.length, 32);
  assert.equal(fs.statSync(path.join(site.work, 'postvane.key')).mode & 0o777, 0o600);
  // Expired: made and signed with the site's key, its expiry past.
  const salt = `${crypto.randomBytes(12).toString('hex')}?expires=${Math.floor(Date.now() / 1000) - 1}`;
  const expired = { algorithm: 'SHA-256', challenge: sha256(salt + 7), maxnumber: 10, salt };
  expired.signature = hmac(key, expired.challenge);
  const fresh = await challenge();
  const right = (() => { let n = 0; while (sha256(fresh.salt + n) !== fresh.challenge) n += 1; return n; })();
  const cases = [
    ['replayed', replay.altcha, 'challenge: already used'],
    ['expired', solve(expired), 'challenge: challenge expired'],
    ['signed with another key', solve(fresh, { signature: hmac(crypto.randomBytes(32), fresh.challenge) }),
      'challenge: challenge signature is wrong'],
    ['wrong number', solve(fresh, { number: right + 1 }), 'challenge: challenge number is wrong'],
    ['missing', undefined, 'challenge: no challenge payload'],
  ];
  const recBefore = readOr(site.record);
  const spamBefore = readOr(spamFile());
  for (const [name, altcha, cause] of cases) {
    const fields = { ...GOOD, website: '' };
    if (altcha !== undefined) fields.altcha = altcha;
    const { result: r, lines } = await logDuring(() => post(fields));
    assert.equal(r.status, 403, name);
    assert.deepEqual(r.json, { ok: false, error: altcha === undefined ? NEEDS_SCRIPT : CHECK_FAILED }, name);
    assert.deepEqual(lines.filter((l) => l.includes('Refused (')).map((l) => l.replace(/^.*?  /, '')),
      [`Refused (${cause})`], name);
  }
  assert.equal(readOr(site.record), recBefore);
  assert.equal(readOr(spamFile()), spamBefore);
  // The fresh challenge survived the failed attempts and is good once.
  assert.equal((await post({ ...GOOD, website: '', altcha: solve(fresh) })).status, 200);
});

test('the honeypot: filled in the browser or missing is spam, answered as success and kept aside', async () => {
  for (let i = 0; i < 2; i += 1) pending.push(await challenge());
  const mailsBefore = postfix.connections();
  const recBefore = records(site.record);
  const spamBefore = records(spamFile());
  // A bot filling every field in the page.
  const { result: r, lines } = await logDuring(() => sendExample('honeypot-filled', { trap: 'http://spam.example' }));
  assert.equal(r.status, 200);
  assert.match(r.result, /Thank you/);
  assert.ok(lines.some((l) => l.endsWith('Spam (honeypot: field website filled), kept in postvane.spam')),
    lines.join('\n'));
  // A bot posting without the field, with a solved challenge.
  const missing = await logDuring(() => post({ ...GOOD, altcha: solve(fresh()) }));
  assert.equal(missing.result.status, 200);
  assert.deepEqual(missing.result.json, { ok: true });
  assert.ok(missing.lines.some((l) => l.endsWith('Spam (honeypot: field website missing), kept in postvane.spam')));
  assert.equal(records(spamFile()), spamBefore + 2);
  assert.match(readOr(spamFile()), /email: visitor@example\.org\nmessage: Hello from the defence test\.\nname: Jo Tester\n/);
  assert.equal(records(site.record), recBefore);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(postfix.connections(), mailsBefore, 'nothing mailed');
  // Empty, as people leave it: taken.
  assert.equal((await post({ ...GOOD, website: '', altcha: solve(fresh()) })).status, 200);
  assert.equal(records(site.record), recBefore + 1);
});

function fresh() {
  // A challenge fetched ahead (fetching is async, the callers are not).
  const c = pending.shift();
  assert.ok(c, 'a challenge fetched ahead');
  return c;
}

test('origins: listed, unlisted, absent; the Referer stands in for a missing Origin', async () => {
  for (let i = 0; i < 6; i += 1) pending.push(await challenge());
  const cases = [
    ['listed Origin', { Origin: origin }, 200],
    ['unlisted Origin', { Origin: 'http://evil.example' }, 403],
    ['listed Referer', { Referer: `${origin}/contact.html` }, 200],
    ['unlisted Referer', { Referer: 'http://evil.example/contact.html' }, 403],
    ['neither', {}, 200],
  ];
  for (const [name, headers, status] of cases) {
    const r = await post({ ...GOOD, website: '', altcha: solve(fresh()) }, headers);
    assert.equal(r.status, status, name);
    if (status === 403) assert.deepEqual(r.json, { ok: false, error: 'This form only accepts posts from its own site' });
  }
});

test('a GET that another page makes the browser send, without Origin or Referer, is refused: 403, nothing kept', async () => {
  for (let i = 0; i < 2; i += 1) pending.push(await challenge());
  const target = (altcha) => `/scripts/postvane.cgi?${new URLSearchParams({ ...GOOD, website: '', altcha })}`;
  // A page of another site (localhost is another origin than the listed
  // 127.0.0.1) with an image whose address is a submission: every visitor's
  // browser sends it, from the visitor's own address.
  fs.writeFileSync(path.join(site.www, 'third-party.html'),
    `<!DOCTYPE html><title>elsewhere</title><img referrerpolicy="no-referrer" src="${origin}${target(solve(fresh()))}">`);
  const recBefore = readOr(site.record);
  const spamBefore = readOr(spamFile());
  const context = await browser.newContext();
  try {
    const tab = await context.newPage();
    tab.setDefaultTimeout(30000);
    // The image's answer is no image, so the browser keeps it from the
    // page; the request it sent and the program's log say what happened.
    const logBefore = readOr(site.log).length;
    const sent = new Promise((resolve) => {
      tab.on('request', (r) => { if (r.url().includes('/scripts/postvane.cgi?')) resolve(r.headers()); });
    });
    await tab.goto(`http://localhost:${web.port}/third-party.html`);
    const headers = await sent;
    assert.ok(!headers.origin, 'no Origin');
    assert.ok(!headers.referer, 'no Referer');
    const refused = 'Refused (origin: GET without Origin or Referer)';
    let lines = [];
    for (let i = 0; i < 100 && !lines.some((l) => l.endsWith(refused)); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      lines = readOr(site.log).slice(logBefore).split('\n').filter(Boolean);
    }
    assert.ok(lines.some((l) => l.endsWith(refused)), lines.join('\n'));
  } finally {
    await context.close();
  }
  assert.equal(readOr(site.record), recBefore);
  assert.equal(readOr(spamFile()), spamBefore);
  // From a page of the site the browser names it as the Referer: that GET
  // passes the origin check (and, with no body to carry the honeypot, is
  // set aside as spam, as before).
  const r = await fetch(`http://127.0.0.1:${web.port}${target(solve(fresh()))}`,
    { headers: { Referer: `${origin}/contact.html`, Accept: 'application/json' } });
  assert.equal(r.status, 200);
  assert.equal(records(spamFile()), (spamBefore.match(/^--RECORD-ENDS-+$/gm) || []).length + 1);
  assert.equal(readOr(site.record), recBefore);
});

test('the rate limit: once the allowance is used, 429 with Retry-After, nothing recorded', async () => {
  for (let i = 0; i < 3 + RATE; i += 1) pending.push(await challenge());
  const recBefore = records(site.record);
  let taken = 0;
  let refused = null;
  for (let i = 0; i < RATE + 2 && !refused; i += 1) {
    const r = await post({ ...GOOD, website: '', altcha: solve(fresh()) });
    if (r.status === 429) refused = r;
    else { assert.equal(r.status, 200); taken += 1; }
  }
  assert.ok(refused, 'a post was refused');
  assert.equal(refused.headers.get('retry-after') > 0, true);
  assert.match(refused.json.error, /^Too many submissions; please try again in \d+ minutes?$/);
  assert.equal(records(site.record), recBefore + taken);
  const rate = fs.statSync(path.join(site.work, 'postvane.rate'));
  assert.equal(rate.mode & 0o777, 0o600);
});
