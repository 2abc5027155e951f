// The program's answers where its users meet them: installed by its own
// installer, published by lighttpd through mod_cgi, mailing through a real
// Postfix. An HTTP client checks the status, headers and body of every
// outcome; headless Chromium uses the example form (examples/contact.html)
// with JavaScript on (the answer shown in place) and off (the answer page,
// or a redirect); axe-core checks the example form and the installed pages
// for WCAG 2.1 A and AA violations; the body limit is tried with a body
// one byte over it, a huge announced length with a short body, and a short
// announced length with a long body; the browser's own multipart encoder
// (a form without JavaScript, FormData by fetch) and a JSON post give the
// same record as each other.
//
// Environment (set by tests/e2e/CMakeLists.txt): PV_CGI, PV_E2E_OUT,
// PV_E2E_REQUIRE, PV_CHROMIUM, as for form_test.mjs. Exit status 77 means
// skipped.

import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { Lighttpd, Postfix, freePort, installSite } from './servers.mjs';
import { cleanUpAfter, launchBrowser, requirePrerequisites } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const CGI = process.env.PV_CGI || '';
const OUT = process.env.PV_E2E_OUT || path.join(os.tmpdir(), 'postvane-e2e-answers');
const CHROMIUM = process.env.PV_CHROMIUM || '/usr/bin/chromium';
const EXAMPLE = path.join(repo, 'examples', 'contact.html');

requirePrerequisites({ cgi: CGI, chromium: CHROMIUM, here, modules: ['playwright-core', 'axe-core'] });

const { chromium } = await import('playwright-core');
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const GOOD = { email: 'visitor@example.org', name: 'Jo Tester', message: 'Hello from the answers test.' };
const form = (f) => new URLSearchParams(f).toString();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let tmp;
let postfix;
let web;        // lighttpd as installed: the whole body before the program starts
let webStream;  // lighttpd starting the program as soon as the headers are in
let site;
let browser;
let iniText;
const logs = [];
const axeReport = [];

function readOr(file, dflt = '') {
  try { return fs.readFileSync(file, 'latin1'); } catch { return dflt; }
}

// The page a template gives with ||error|| substituted.
function page(template, error) {
  return fs.readFileSync(path.join(site.work, template), 'latin1').split('||error||').join(error);
}

// Runs fn with settings lines added to postvane.ini (a later line wins),
// and puts the file back afterwards.
async function withSettings(lines, fn) {
  fs.writeFileSync(site.ini, iniText + lines.map((l) => `${l}\n`).join(''));
  try {
    return await fn();
  } finally {
    fs.writeFileSync(site.ini, iniText);
  }
}

// One HTTP/1.1 request written as given on a fresh connection (so that
// Content-Length and the body can disagree), the answer read until the
// server closes. Returns {status, headers (lower-case names), body}.
function raw({ method = 'POST', target = '/scripts/postvane.cgi', headers = {}, body = '', length, server = web }) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port: server.port });
    const chunks = [];
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`no answer within 20 s: ${method} ${target}`)); }, 20000);
    sock.on('connect', () => {
      const len = length ?? Buffer.byteLength(body);
      const head = [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${server.port}`, 'Connection: close'];
      if (method === 'POST') head.push('Content-Type: application/x-www-form-urlencoded', `Content-Length: ${len}`);
      for (const [k, v] of Object.entries(headers)) head.push(`${k}: ${v}`);
      sock.write(head.join('\r\n') + '\r\n\r\n');
      if (body) sock.write(body, () => {});
    });
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {}); // a reset after the answer is fine; the answer is judged below
    sock.on('close', () => {
      clearTimeout(timer);
      const text = Buffer.concat(chunks).toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return reject(new Error(`no complete answer: ${JSON.stringify(text.slice(0, 200))}`));
      const [statusLine, ...lines] = text.slice(0, end).split('\r\n');
      const hdrs = {};
      for (const l of lines) {
        const i = l.indexOf(':');
        hdrs[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
      }
      let bodyText = text.slice(end + 4);
      if (/chunked/i.test(hdrs['transfer-encoding'] || '')) {
        let out = '';
        for (let rest = bodyText; ;) {
          const nl = rest.indexOf('\r\n');
          const n = parseInt(rest.slice(0, nl), 16);
          if (!n) break;
          out += rest.slice(nl + 2, nl + 2 + n);
          rest = rest.slice(nl + 2 + n + 2);
        }
        bodyText = out;
      }
      resolve({ status: Number(statusLine.split(' ')[1]), statusLine, headers: hdrs, body: bodyText, text });
    });
  });
}

// Runs axe-core in the tab for WCAG 2.0/2.1 A and AA; keeps the result for
// the artifacts and asserts there is no violation.
async function assertAccessible(tab, what) {
  await tab.addScriptTag({ path: AXE });
  const result = await tab.evaluate(() =>
    // eslint-disable-next-line no-undef
    axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }));
  const violations = result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
  }));
  axeReport.push({ page: what, url: tab.url(), passes: result.passes.length, violations });
  assert.deepEqual(violations, [], `${what}: axe-core violations`);
}

// A browser tab in a context of its own, with or without JavaScript.
async function withTab(js, fn) {
  const context = await browser.newContext({ javaScriptEnabled: js });
  const tab = await context.newPage();
  tab.setDefaultTimeout(15000);
  try {
    return await fn(tab);
  } finally {
    await context.close();
  }
}

// Fills the example form (an empty value leaves the field empty).
async function fillExample(tab, { email, name, message }) {
  const r = await tab.goto(`http://127.0.0.1:${web.port}/contact.html`);
  assert.equal(r.status(), 200);
  await tab.locator('#email').fill(email);
  await tab.locator('#name').fill(name);
  await tab.locator('#message').fill(message);
}

function shot(tab, name) {
  return tab.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
}

before(async () => {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-e2e-answers-'));
  fs.chmodSync(tmp, 0o755);

  postfix = new Postfix(path.join(tmp, 'postfix'));
  logs.push(['postfix.maillog', postfix.maillog]);
  postfix.configure(await freePort());
  await postfix.start();

  site = installSite(path.join(tmp, 'site'), CGI, `127.0.0.1:${postfix.port}`);
  assert.equal(site.installStatus, 0, site.installOutput);
  iniText = fs.readFileSync(site.ini, 'utf8');
  logs.push(['postvane.log', site.log], ['postvane.rec', site.record]);
  // The example form beside the installed sample, as the demo serves it,
  // and two pages for the redirects.
  fs.copyFileSync(EXAMPLE, path.join(site.www, 'contact.html'));
  for (const [f, title] of [['thanks.html', 'Thank you'], ['oops.html', 'Not sent']])
    fs.writeFileSync(path.join(site.www, f),
      `<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>${title}</title></head>` +
      `<body><main><h1>${title}</h1></main></body></html>\n`);

  web = new Lighttpd(path.join(tmp, 'lighttpd'), { docroot: site.www, cgibin: site.cgibin, port: await freePort() });
  webStream = new Lighttpd(path.join(tmp, 'lighttpd-stream'), {
    docroot: site.www, cgibin: site.cgibin, port: await freePort(), extra: ['server.stream-request-body = 2'],
  });
  logs.push(['lighttpd.error.log', web.errorLog], ['lighttpd-stream.error.log', webStream.errorLog]);
  await web.start();
  await webStream.start();

  browser = await launchBrowser(chromium, CHROMIUM);
});

cleanUpAfter({
  out: OUT, limitSeconds: 200,
  state: () => ({ browser, servers: [web, webStream, postfix], logs, tmp }),
  last: () => fs.writeFileSync(path.join(OUT, 'axe.json'), JSON.stringify(axeReport, null, 2)),
});

test('each outcome over HTTP: status, headers and body', async () => {
  const missing = { ...GOOD, message: '' };
  const reason = 'Required field (message) missing or blank';

  let r = await raw({ body: form(GOOD) });
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^text\/html/);
  assert.equal(r.body, page('sent.htm', ''));

  r = await raw({ body: form(missing) });
  assert.equal(r.status, 422);
  assert.match(r.headers['content-type'], /^text\/html/);
  assert.equal(r.body, page('failed.htm', reason));

  r = await raw({ body: form(GOOD), headers: { Accept: 'application/json' } });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(r.body), { ok: true });

  r = await raw({ body: form(missing), headers: { Accept: 'application/json' } });
  assert.equal(r.status, 422);
  assert.deepEqual(JSON.parse(r.body), { ok: false, error: reason, field: 'message' });

  // A browser navigating asks for HTML first: the page.
  r = await raw({ body: form(missing), headers: { Accept: 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' } });
  assert.equal(r.status, 422);
  assert.match(r.headers['content-type'], /^text\/html/);

  // The record file cannot be written: 500, nothing mailed.
  const moved = `${site.record}.away`;
  if (fs.existsSync(site.record)) fs.renameSync(site.record, moved);
  fs.mkdirSync(site.record);
  try {
    r = await raw({ body: form(GOOD), headers: { Accept: 'application/json' } });
    assert.equal(r.status, 500);
    assert.equal(JSON.parse(r.body).ok, false);
  } finally {
    fs.rmdirSync(site.record);
    if (fs.existsSync(moved)) fs.renameSync(moved, site.record);
  }

  // No settings: 500 (the page is the renderer's text for a missing
  // template, as the work directory is unknown).
  fs.renameSync(site.ini, `${site.ini}.away`);
  try {
    r = await raw({ body: form(GOOD) });
    assert.equal(r.status, 500);
  } finally {
    fs.renameSync(`${site.ini}.away`, site.ini);
  }

  // A GET without fields: 405 and Allow; with fields it is a submission.
  r = await raw({ method: 'GET' });
  assert.equal(r.status, 405);
  assert.equal(r.headers.allow, 'POST');
  assert.match(r.body, /This address takes form posts only/);
  r = await raw({ method: 'GET', target: `/scripts/postvane.cgi?${form(missing)}` });
  assert.equal(r.status, 422);
  assert.equal(r.body, page('failed.htm', reason));
});

test('redirect after POST: 303 See Other with Location, the reason in error', async () => {
  await withSettings(['redirect_sent /thanks.html', 'redirect_failed https://example.org/oops.html?form=contact'], async () => {
    let r = await raw({ body: form(GOOD) });
    assert.equal(r.status, 303);
    assert.equal(r.headers.location, '/thanks.html');
    assert.match(r.body, /<a href="\/thanks.html">/);
    r = await raw({ body: form({ ...GOOD, email: '' }) });
    assert.equal(r.status, 303);
    assert.equal(r.headers.location,
      'https://example.org/oops.html?form=contact&error=Required%20field%20%28email%29%20missing%20or%20blank');
    // Asked for JSON: no redirect.
    r = await raw({ body: form({ ...GOOD, email: '' }), headers: { Accept: 'application/json' } });
    assert.equal(r.status, 422);
    assert.equal(r.headers.location, undefined);
  });
});

test('CORS: the listed origin on every answer, the preflight, nothing for others', async () => {
  const shop = 'https://shop.example';
  await withSettings([`origins ${shop} http://localhost:8080`, 'max_body 1000'], async () => {
    const cases = [
      [form(GOOD), 200],
      [form({ ...GOOD, message: '' }), 422],
      [form({ ...GOOD, message: 'x'.repeat(2000) }), 413],
    ];
    for (const [body, status] of cases) {
      let r = await raw({ body, headers: { Origin: shop, Accept: 'application/json' } });
      assert.equal(r.status, status);
      assert.equal(r.headers['access-control-allow-origin'], shop, `status ${status}`);
      assert.equal(r.headers.vary, 'Origin');
      // Another site's post is refused (403) once the body limit has let it
      // through, and learns nothing from the CORS headers.
      r = await raw({ body, headers: { Origin: 'https://evil.example', Accept: 'application/json' } });
      assert.equal(r.status, status === 413 ? 413 : 403);
      assert.equal(r.headers['access-control-allow-origin'], undefined);
      assert.equal(r.headers.vary, 'Origin');
    }
    let r = await raw({
      method: 'OPTIONS',
      headers: { Origin: shop, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
    });
    assert.equal(r.status, 204);
    assert.equal(r.headers['access-control-allow-origin'], shop);
    assert.equal(r.headers['access-control-allow-methods'], 'POST');
    assert.equal(r.headers['access-control-allow-headers'], 'Content-Type, Accept');
    r = await raw({ method: 'OPTIONS', headers: { Origin: 'https://evil.example' } });
    assert.equal(r.status, 204);
    assert.equal(r.headers['access-control-allow-origin'], undefined);
    assert.equal(r.headers['access-control-allow-methods'], undefined);
  });
  const r = await raw({ body: form(GOOD), headers: { Origin: shop } });
  assert.equal(r.headers['access-control-allow-origin'], undefined);
  assert.equal(r.headers.vary, undefined);
});

test('the body limit: over it, a huge announced length, a body longer than announced', async () => {
  await withSettings(['max_body 1000'], async () => {
    const recBefore = readOr(site.record);
    const connBefore = postfix.connections();
    const over = form({ ...GOOD, message: 'm'.repeat(1000) });
    for (const server of [web, webStream]) {
      const r = await raw({ body: over, server });
      assert.equal(r.status, 413);
      assert.equal(r.body, page('failed.htm', `The form is too large (${over.length} bytes, at most 1000)`));
    }
    // Announced 10 GB, sent a few bytes: refused before reading. Only a
    // server that starts the program before the body is in can show it;
    // the other would wait for the 10 GB.
    const t0 = Date.now();
    const r = await raw({ body: form(GOOD), length: 10_000_000_000, server: webStream });
    assert.equal(r.status, 413);
    assert.equal(r.body, page('failed.htm', 'The form is too large (10000000000 bytes, at most 1000)'));
    assert.ok(Date.now() - t0 < 10000, 'answered at once');
    await sleep(1000);
    assert.equal(readOr(site.record), recBefore, 'nothing recorded');
    assert.equal(postfix.connections(), connBefore, 'nothing mailed');

    // Announced less than sent: the web server hands the program only the
    // announced bytes (the rest is a second, broken request on the same
    // connection), so the record holds no byte beyond them.
    const short = form(GOOD);
    const cut = short.length - 5;
    const r2 = await raw({ body: short + '&message=' + 'z'.repeat(5000), length: cut });
    assert.equal(r2.status, 200);
    const rec = readOr(site.record).slice(recBefore.length);
    assert.match(rec, /\nmessage: Hello from the answers ?\n/);
    assert.doesNotMatch(rec, /zzz/);
  });
});

test('peak memory of a 1 MB post, next to a small one', async () => {
  const run = (body) => {
    const r = spawnSync('/usr/bin/time', ['-v', path.join(site.cgibin, 'postvane.cgi')], {
      cwd: site.cgibin, input: body, encoding: 'latin1', timeout: 60000,
      env: { GATEWAY_INTERFACE: 'CGI/1.1', REQUEST_METHOD: 'POST', SCRIPT_NAME: '/scripts/postvane.cgi',
        CONTENT_LENGTH: String(Buffer.byteLength(body)), TZ: 'UTC' },
    });
    assert.match(r.stdout, /Thanks we have received your request/, r.stdout.slice(0, 300));
    return Number(/Maximum resident set size \(kbytes\): (\d+)/.exec(r.stderr)[1]);
  };
  const small = form(GOOD);
  const head = form({ ...GOOD, message: '' });
  const big = head + 'm'.repeat(1048576 - head.length);
  assert.equal(big.length, 1048576);
  // The same size as lines of 70 characters, the way a long message is typed.
  const piece = 'l'.repeat(70) + '%0D%0A';
  let lines = head + piece.repeat(Math.floor((1048576 - head.length) / piece.length));
  lines += 'l'.repeat(1048576 - lines.length);
  assert.equal(lines.length, 1048576);
  const kSmall = run(small);
  const report = [];
  for (const [what, body] of [['1 MB post, one line', big], ['1 MB post, 70-character lines', lines]]) {
    const k = run(body);
    report.push(`peak RSS: small post ${kSmall} kB, ${what} ${k} kB, difference ${k - kSmall} kB ` +
      `(${((k - kSmall) / 1024).toFixed(2)} x the body)`);
  }
  fs.writeFileSync(path.join(OUT, 'memory.txt'), report.join('\n') + '\n');
  console.log(report.join('\n'));
});

test('the example form with JavaScript: the answer in place, no navigation', async () => {
  await withTab(true, async (tab) => {
    await fillExample(tab, GOOD);
    await tab.evaluate(() => { window.stayed = true; });
    const answered = tab.waitForResponse((r) => r.url().endsWith('/scripts/postvane.cgi'));
    await tab.locator('button[type="submit"]').click();
    const resp = await answered;
    assert.equal(resp.status(), 200);
    assert.equal(resp.headers()['content-type'], 'application/json');
    assert.equal(resp.request().headers().accept, 'application/json');
    await tab.locator('#result.ok', { hasText: 'Thank you' }).waitFor();
    assert.equal(await tab.evaluate(() => window.stayed), true, 'no navigation');
    assert.equal(tab.url(), `http://127.0.0.1:${web.port}/contact.html`);
    assert.equal(await tab.locator('#result').getAttribute('aria-live'), 'polite');
    assert.equal(await tab.locator('#email').inputValue(), '', 'the form is cleared');
    await shot(tab, 'js-on-sent');
    await assertAccessible(tab, 'contact.html after a success');
  });
  // The settings require a field the page does not mark: the program's
  // check is the one that counts, and the answer names the field.
  await withSettings(['required email,message,name'], () => withTab(true, async (tab) => {
    await fillExample(tab, { ...GOOD, name: '' });
    await tab.evaluate(() => { window.stayed = true; });
    const answered = tab.waitForResponse((r) => r.url().endsWith('/scripts/postvane.cgi'));
    await tab.locator('button[type="submit"]').click();
    assert.equal((await answered).status(), 422);
    await tab.locator('#result.failed', { hasText: 'Required field (name) missing or blank' }).waitFor();
    assert.equal(await tab.evaluate(() => window.stayed), true, 'no navigation');
    assert.equal(await tab.locator('#name').getAttribute('aria-invalid'), 'true');
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'name');
    assert.equal(await tab.locator('#message').inputValue(), GOOD.message, 'what was typed stays');
    await shot(tab, 'js-on-missing-field');
    await assertAccessible(tab, 'contact.html after a failure');
  }));
});

test('the example form without JavaScript: the answer page, or the redirect', async () => {
  // Submits and waits for the browser to show the answer at `lands` (the
  // program's address, or where a redirect sends it).
  const submit = async (tab, fields, name, lands = /\/scripts\/postvane\.cgi$/) => {
    await fillExample(tab, fields);
    const answered = tab.waitForResponse((r) => r.url().includes('/scripts/postvane.cgi'));
    await tab.locator('button[type="submit"]').click();
    const resp = await answered;
    await tab.waitForURL(lands, { waitUntil: 'load' });
    await shot(tab, name);
    return resp;
  };
  await withTab(false, async (tab) => {
    let resp = await submit(tab, GOOD, 'js-off-sent');
    assert.equal(resp.status(), 200);
    assert.equal(await tab.title(), 'Thanks we have received your request');
  });
  await withSettings(['required email,message,name'], () => withTab(false, async (tab) => {
    const resp = await submit(tab, { ...GOOD, name: '' }, 'js-off-missing-field');
    assert.equal(resp.status(), 422);
    assert.equal(await tab.title(), 'Failed to submit form');
    assert.match(await tab.locator('body').innerText(), /Required field \(name\) missing or blank/);
  }));
  await withSettings(['redirect_sent /thanks.html', 'redirect_failed /oops.html', 'required email,message,name'],
    () => withTab(false, async (tab) => {
      let resp = await submit(tab, GOOD, 'js-off-redirect-sent', /\/thanks\.html$/);
      assert.equal(resp.status(), 303);
      assert.equal(tab.url(), `http://127.0.0.1:${web.port}/thanks.html`);
      assert.equal(await tab.title(), 'Thank you');
      resp = await submit(tab, { ...GOOD, name: '' }, 'js-off-redirect-failed', /\/oops\.html\?error=/);
      assert.equal(resp.status(), 303);
      assert.equal(tab.url(),
        `http://127.0.0.1:${web.port}/oops.html?error=Required%20field%20%28name%29%20missing%20or%20blank`);
    }));
});

// The records of the file, each without its time line, oldest first.
function records() {
  return readOr(site.record).split('--RECORD-ENDS----------------------------------------\n')
    .filter((r) => r !== '').map((r) => r.slice(r.indexOf('\n') + 1));
}

test("the browser's own encoders: a multipart form, FormData and JSON by fetch give the same record", async () => {
  fs.writeFileSync(path.join(site.www, 'encoders.html'),
    '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Encoders</title></head><body><main>\n' +
    '<form id="mp" method="post" enctype="multipart/form-data" action="/scripts/postvane.cgi">\n' +
    '<input id="email" name="email"><input id="name" name="name"><textarea id="message" name="message"></textarea>\n' +
    '<input id="file" type="file" name="attachment"><button type="submit">Send</button></form>\n' +
    '</main></body></html>\n');
  const typed = { email: 'zoe@example.org', name: 'Zoë Ünal 日本', message: 'Grüß Gott,\n.\n--dash\n\n€ 5 & a=b' };
  const fill = async (tab) => {
    const r = await tab.goto(`http://127.0.0.1:${web.port}/encoders.html`);
    assert.equal(r.status(), 200);
    for (const [k, v] of Object.entries(typed)) await tab.locator(`#${k}`).fill(v);
  };
  const before = records().length;
  // The browser's multipart encoder, without JavaScript; the file input
  // left empty is sent as an empty part, which is skipped.
  await withTab(false, async (tab) => {
    await fill(tab);
    const answered = tab.waitForResponse((r) => r.url().endsWith('/scripts/postvane.cgi'));
    await tab.locator('button[type="submit"]').click();
    const resp = await answered;
    assert.equal(resp.status(), 200);
    assert.match(resp.request().headers()['content-type'], /^multipart\/form-data; boundary=/);
  });
  await withTab(true, async (tab) => {
    await fill(tab);
    const post = (kind) => tab.evaluate(async (k) => {
      const f = document.getElementById('mp');
      const init = { method: 'POST', headers: { Accept: 'application/json' } };
      if (k === 'json') {
        const o = {};
        for (const [n, v] of new FormData(f)) if (typeof v === 'string') o[n] = v.replace(/\r?\n/g, '\r\n');
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(o);
      } else {
        init.body = new FormData(f);
      }
      const r = await fetch(f.action, init);
      return { status: r.status, body: await r.json() };
    }, kind);
    assert.deepEqual(await post('formdata'), { status: 200, body: { ok: true } });
    assert.deepEqual(await post('json'), { status: 200, body: { ok: true } });
    // A file where uploads are off: refused, nothing recorded.
    await tab.setInputFiles('#file', { name: 'cv.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n') });
    assert.deepEqual(await post('formdata'), { status: 422, body: { ok: false, error: 'This form does not take files' } });
  });
  const got = records().slice(before);
  assert.equal(got.length, 3);
  // The record holds UTF-8 bytes; the file was read as Latin-1.
  const want = 'email: zoe@example.org\nmessage: --MULTI-LINE-FIELD--\r\nGrüß Gott,\r\n.\r\n+--dash\r\n\r\n' +
    '€ 5 & a=b\r\n--EOR--\nname: Zoë Ünal 日本\n';
  assert.equal(got[0], Buffer.from(want, 'utf8').toString('latin1'));
  assert.equal(got[1], got[0], 'FormData by fetch');
  assert.equal(got[2], got[0], 'JSON by fetch');
});

test('the example form with the spam defence: the challenge solved, the honeypot left to bots', async () => {
  const spamFile = path.join(site.work, 'postvane.spam');
  await withSettings(['honeypot website', 'challenge yes', 'challenge_max 20000'], async () => {
    const send = (js, bot) => withTab(js, async (tab) => {
      await tab.goto(`http://127.0.0.1:${web.port}/contact.html`);
      await tab.locator('#email').fill(GOOD.email);
      await tab.locator('#message').fill(GOOD.message);
      if (bot) await tab.locator('#website').fill('http://spam.example/', { force: true });
      const answered = tab.waitForResponse((r) => r.request().method() === 'POST');
      await tab.locator('button[type="submit"]').click();
      const resp = await answered;
      if (js) await tab.locator('#result:not(:empty):not(:has-text("Sending"))').waitFor();
      else await tab.waitForURL(/\/scripts\/postvane\.cgi$/, { waitUntil: 'load' });
      await shot(tab, `spam-defence-${js ? 'js' : 'no-js'}${bot ? '-bot' : ''}`);
      return { status: resp.status(), text: await tab.locator('body').innerText() };
    });
    const rec0 = readOr(site.record);
    let r = await send(true, false);
    assert.equal(r.status, 200);
    assert.match(r.text, /Thank you: your message has been sent/);
    const rec1 = readOr(site.record);
    assert.ok(rec1.length > rec0.length, 'the post of a person is recorded');

    const spam0 = readOr(spamFile);
    r = await send(true, true);
    assert.equal(r.status, 200, 'spam gets the success answer');
    assert.match(r.text, /Thank you/);
    assert.equal(readOr(site.record), rec1, 'spam is not recorded');
    assert.ok(readOr(spamFile).length > spam0.length, 'spam is kept apart');

    // Without JavaScript no challenge is solved: refused, with a reason
    // that says what would help; the page said so before the visitor typed.
    const notice = await withTab(false, async (tab) => {
      await tab.goto(`http://127.0.0.1:${web.port}/contact.html`);
      return tab.locator('.notice').innerText();
    });
    assert.match(notice, /needs JavaScript/, 'the no-script notice is shown');
    r = await send(false, false);
    assert.equal(r.status, 403);
    assert.match(r.text, /spam check needs JavaScript; please turn JavaScript on/);
    assert.equal(readOr(site.record), rec1);
  });
});

test('accessibility: the example form and the installed pages have no WCAG 2.1 A/AA violations', async () => {
  await withTab(true, async (tab) => {
    await tab.goto(`http://127.0.0.1:${web.port}/contact.html`);
    await assertAccessible(tab, 'contact.html');
    await tab.setViewportSize({ width: 375, height: 740 });
    await shot(tab, 'contact-phone');

    await tab.goto(`http://127.0.0.1:${web.port}/postvane.htm`);
    await assertAccessible(tab, 'postvane.htm (installed sample)');
    // Every field has its label, the required ones say so to the browser.
    for (const [name, label] of [['email', 'E-mail address'], ['message', 'Your question'], ['name', 'Name']]) {
      assert.equal(await tab.getByLabel(label, { exact: false }).getAttribute('name'), name);
    }
    assert.equal(await tab.locator('input[name="email"]').getAttribute('type'), 'email');
    assert.deepEqual(await tab.locator('[required]').evaluateAll((els) => els.map((e) => e.name)), ['email', 'message']);
    // On a phone: 390 CSS pixels wide, nothing wider than the screen.
    await tab.setViewportSize({ width: 390, height: 844 });
    await shot(tab, 'postvane-phone');
    const wide = await tab.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `the installed form is ${wide} px wide at 390 px`);
    const field = await tab.locator('textarea[name="message"]').boundingBox();
    assert.ok(field.x >= 0 && field.x + field.width <= 390, 'the fields fit the screen');
    await tab.locator('input[name="email"]').fill(GOOD.email);
    await tab.locator('textarea[name="message"]').fill(GOOD.message);
    await tab.locator('button[type="submit"]').click();
    await tab.waitForLoadState('load');
    assert.equal(await tab.title(), 'Thanks we have received your request');
    await assertAccessible(tab, 'sent.htm (installed)');

    // The browser does not send the form with a required field empty; one
    // of blanks it sends, and the program refuses it as missing.
    await tab.goto(`http://127.0.0.1:${web.port}/postvane.htm`);
    await tab.locator('button[type="submit"]').click();
    assert.equal(await tab.title(), 'Postvane sample', 'the browser kept the empty form');
    await tab.locator('input[name="email"]').fill(GOOD.email);
    await tab.locator('textarea[name="message"]').fill('   \n\t ');
    await tab.locator('button[type="submit"]').click();
    await tab.waitForLoadState('load');
    assert.equal(await tab.title(), 'Failed to submit form');
    assert.match(await tab.locator('body').innerText(), /Required field \(message\) missing or blank/);
    await assertAccessible(tab, 'failed.htm (installed)');

    await tab.goto(`http://127.0.0.1:${web.port}/scripts/postvane.cgi`);
    await assertAccessible(tab, 'the 405 answer');
  });
});

test('the mail server stopped: 502, the record kept', async () => {
  await postfix.stop();
  const recBefore = readOr(site.record);
  const r = await raw({ body: form(GOOD), headers: { Accept: 'application/json' } });
  assert.equal(r.status, 502);
  const answer = JSON.parse(r.body);
  assert.equal(answer.ok, false);
  // The visitor gets a reference, never the mail server's address; the
  // log's line with that reference has the reason.
  assert.match(answer.error, /^The form could not be sent; please try again later\. Reference [0-9-]+$/);
  assert.doesNotMatch(answer.error, new RegExp(String(postfix.port)));
  assert.match(readOr(site.log), new RegExp(`Connection refused\\)+ reference ${answer.ref}`));
  assert.ok(readOr(site.record).length > recBefore.length, 'the record is on file');
});
