// File uploads where their users make them: the example form
// (examples/contact.html) with its file field taken out of its comment,
// published by lighttpd through mod_cgi, used in headless Chromium with
// JavaScript (FormData by fetch) and without (the browser's own multipart
// encoder); curl -F with several files; the mail as a real Postfix
// delivers it, taken apart by Python's email package: each attachment
// byte for byte the file the visitor chose, its name intact, non-ASCII
// names too. The example form as shipped (no file field) still posts
// URL-encoded.
//
// Environment (set by tests/e2e/CMakeLists.txt): PV_CGI, PV_E2E_OUT,
// PV_E2E_REQUIRE, PV_CHROMIUM, as for form_test.mjs. Exit status 77 means
// skipped.

import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { Lighttpd, Postfix, freePort, installSite } from './servers.mjs';
import { cleanUpAfter, launchBrowser, requirePrerequisites } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const CGI = process.env.PV_CGI || '';
const OUT = process.env.PV_E2E_OUT || path.join(os.tmpdir(), 'postvane-e2e-uploads');
const CHROMIUM = process.env.PV_CHROMIUM || '/usr/bin/chromium';
const EXAMPLE = path.join(repo, 'examples', 'contact.html');

requirePrerequisites({ cgi: CGI, chromium: CHROMIUM, here, files: [['/usr/bin/curl', 'curl']] });

const { chromium } = await import('playwright-core');

let tmp;
let postfix;
let web;
let site;
let browser;
const logs = [];

function readOr(file, dflt = '') {
  try { return fs.readFileSync(file, 'latin1'); } catch { return dflt; }
}

// crc32 - the PNG chunk checksum (ISO 3309), for the picture made below.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xEDB88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A real PNG of w x h pixels, each row a gradient.
function makePng(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8-bit RGB
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + 3 * w);
    for (let x = 0; x < w; x++) row.set([(x * 255 / w) | 0, (y * 255 / h) | 0, 128], 1 + 3 * x);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// A small PDF of one page that says `text`.
function makePdf(text) {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R >>',
  ];
  const stream = `BT /F1 12 Tf 20 50 Td (${text}) Tj ET`;
  objs.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  let out = '%PDF-1.4\n%\xE2\xE3\xCF\xD3\n';
  const at = [];
  objs.forEach((o, i) => { at.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const a of at) out += `${String(a).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// The example form with its file field taken out of its comment and the
// form's enctype set, as its comment tells a site owner to do.
function exampleWithFiles() {
  const html = fs.readFileSync(EXAMPLE, 'utf8');
  const field = /\n {2}<!--\n( {2}<div class="field">\n {4}<label for="attachment">[\s\S]*?<\/div>\n) {2}-->\n/;
  assert.match(html, field, 'the example carries the commented file field');
  return html.replace(field, '\n$1')
    .replace('<form id="contact" method="post"', '<form id="contact" method="post" enctype="multipart/form-data"');
}

// Every message of the mailbox as a reader's software takes it apart:
// [{defects, structure, text, parts: [{type, filename, size, sha256}]}].
function mailbox() {
  const script = [
    'import email.policy, hashlib, json, mailbox, sys',
    'out = []',
    'for raw in (mailbox.mbox(sys.argv[1], factory=None, create=False).get_bytes(k)',
    '            for k in mailbox.mbox(sys.argv[1], factory=None, create=False).keys()):',
    '    m = email.message_from_bytes(raw, policy=email.policy.default)',
    '    defects = [repr(d) for p in m.walk() for d in p.defects]',
    '    tree = lambda p: p.get_content_type() + ("(" + ",".join(tree(q) for q in p.iter_parts()) + ")" if p.is_multipart() else "")',
    '    parts = []',
    '    for p in m.iter_attachments():',
    '        data = p.get_content()',
    '        data = data.encode() if isinstance(data, str) else bytes(data)',
    '        parts.append({"type": p.get_content_type(), "filename": p.get_filename(), "size": len(data),',
    '                      "sha256": hashlib.sha256(data).hexdigest()})',
    '    body = m.get_body(("plain",))',
    '    out.append({"defects": defects, "structure": tree(m), "text": body.get_content() if body else "",',
    '                "parts": parts})',
    'print(json.dumps(out))',
  ].join('\n');
  if (!fs.existsSync(postfix.mbox)) return [];
  const r = spawnSync('/usr/bin/python3', ['-c', script, postfix.mbox], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The records of the file, oldest first, as UTF-8 text.
function records() {
  let text = '';
  try { text = fs.readFileSync(site.record, 'utf8'); } catch { /* none yet */ }
  return text.split('--RECORD-ENDS----------------------------------------\n').filter((r) => r !== '');
}

// The record's file lines as {field, stored, size, sha256, name}.
function fileLines(rec) {
  return [...rec.matchAll(/^x-file: (\S+) stored=(\S+) size=(\d+) sha256=([0-9a-f]{64}) name=(.*)$/gm)]
    .map(([, field, stored, size, sha256, name]) => ({ field, stored, size: Number(size), sha256, name }));
}

const FILES = {
  pdf: { name: 'Lebenslauf Jürgen Müller – 2026.pdf', mimeType: 'application/pdf', buffer: makePdf('Hello, CV') },
  png: { name: 'Schaden 日本 photo.png', mimeType: 'image/png', buffer: makePng(64, 48) },
  png2: { name: 'zweites Foto.png', mimeType: 'image/png', buffer: makePng(20, 30) },
};
const TYPED = { email: 'zoe@example.org', name: 'Zoë Ünal', message: 'Grüß Gott,\nsee the files.' };

// Checks that the records after the first `before` and the mails after
// the first `mailsBefore` are one post holding exactly `files` (in order),
// byte for byte under their names.
async function assertDelivered(before, mailsBefore, files) {
  const recs = records().slice(before);
  assert.equal(recs.length, 1, 'one record');
  const lines = fileLines(recs[0]);
  assert.deepEqual(lines.map((l) => [l.field, l.name, l.size, l.sha256]),
    files.map((f) => ['attachment', f.name, f.buffer.length, sha(f.buffer)]));
  for (const l of lines) {
    const stored = path.join(site.work, 'postvane.files', l.stored);
    assert.equal(sha(fs.readFileSync(stored)), l.sha256, `${l.stored} on disk`);
    assert.equal(fs.statSync(stored).mode & 0o777, 0o640);
  }
  assert.ok(await postfix.waitDelivered(mailsBefore + 1, 20000), `delivered: ${postfix.logText()}`);
  const mails = mailbox();
  assert.equal(mails.length, mailsBefore + 1);
  const mail = mails[mailsBefore];
  assert.deepEqual(mail.defects, []);
  assert.equal(mail.structure, `multipart/mixed(text/plain,${files.map((f) => f.mimeType).join(',')})`);
  assert.deepEqual(mail.parts, files.map((f) => ({ type: f.mimeType, filename: f.name, size: f.buffer.length,
    sha256: sha(f.buffer) })));
  // The mailbox keeps lines as LF.
  const text = mail.text.replace(/\r\n/g, '\n');
  for (const l of lines)
    assert.ok(text.includes(`attachment: ${l.name} (${l.size} bytes, stored as ${l.stored})\n`), text);
  // The installed mail template: the fields by label, a multi-line value
  // indented, the file lines after the text.
  assert.ok(text.startsWith('New submission to postvane on '), text);
  assert.ok(text.includes(`Email: ${TYPED.email}\nMessage:\n    Grüß Gott,\n`), text);
}

before(async () => {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-e2e-uploads-'));
  fs.chmodSync(tmp, 0o755);

  postfix = new Postfix(path.join(tmp, 'postfix'));
  logs.push(['postfix.maillog', postfix.maillog], ['owner.mbox', postfix.mbox]);
  postfix.configure(await freePort());
  await postfix.start();

  site = installSite(path.join(tmp, 'site'), CGI, `127.0.0.1:${postfix.port}`);
  assert.equal(site.installStatus, 0, site.installOutput);
  fs.appendFileSync(site.ini, 'uploads 3 1M 2M\nupload_types pdf,png\n');
  logs.push(['postvane.log', site.log], ['postvane.rec', site.record], ['postvane.ini', site.ini]);
  fs.copyFileSync(EXAMPLE, path.join(site.www, 'contact.html'));
  fs.writeFileSync(path.join(site.www, 'upload.html'), exampleWithFiles());
  web = new Lighttpd(path.join(tmp, 'lighttpd'), { docroot: site.www, cgibin: site.cgibin, port: await freePort() });
  logs.push(['lighttpd.error.log', web.errorLog]);
  await web.start();
  browser = await launchBrowser(chromium, CHROMIUM);
});

cleanUpAfter({ out: OUT, limitSeconds: 200, state: () => ({ browser, servers: [web, postfix], logs, tmp }) });

// Fills the form with the typed text and the files, submits it, and
// returns the post's request Content-Type and the answer's status.
async function send(js, page, files, shot) {
  const context = await browser.newContext({ javaScriptEnabled: js });
  const tab = await context.newPage();
  tab.setDefaultTimeout(15000);
  try {
    const r = await tab.goto(`http://127.0.0.1:${web.port}/${page}`);
    assert.equal(r.status(), 200);
    for (const [k, v] of Object.entries(TYPED)) await tab.locator(`#${k}`).fill(v);
    if (files) await tab.setInputFiles('#attachment', files);
    const answered = tab.waitForResponse((x) => x.url().endsWith('/scripts/postvane.cgi') && x.request().method() === 'POST');
    await tab.locator('button[type="submit"]').click();
    const resp = await answered;
    if (js) await tab.locator('#result.ok, #result.failed').waitFor();
    else await tab.waitForLoadState('load');
    await tab.screenshot({ path: path.join(OUT, `${shot}.png`), fullPage: true });
    return {
      type: resp.request().headers()['content-type'] || '',
      status: resp.status(),
      text: js ? await tab.locator('#result').innerText() : await tab.locator('body').innerText(),
    };
  } finally {
    await context.close();
  }
}

test('the example form with files and JavaScript: FormData by fetch, stored, recorded and attached', async () => {
  const recs = records().length;
  const mails = mailbox().length;
  const r = await send(true, 'upload.html', [FILES.pdf, FILES.png], 'js-files');
  assert.match(r.type, /^multipart\/form-data; boundary=/);
  assert.equal(r.status, 200);
  assert.equal(r.text, 'Thank you: your message has been sent.');
  await assertDelivered(recs, mails, [FILES.pdf, FILES.png]);
});

test('the example form with files and without JavaScript: the browser\'s multipart encoder', async () => {
  const recs = records().length;
  const mails = mailbox().length;
  const r = await send(false, 'upload.html', [FILES.png2, FILES.pdf], 'no-js-files');
  assert.match(r.type, /^multipart\/form-data; boundary=/);
  assert.equal(r.status, 200);
  assert.match(r.text, /Your request has been sent successfully/);
  await assertDelivered(recs, mails, [FILES.png2, FILES.pdf]);
});

test('a file the form does not take: the visitor is told in place, nothing kept', async () => {
  const recs = records().length;
  const storedFiles = () => {
    try { return fs.readdirSync(path.join(site.work, 'postvane.files')).length; } catch { return 0; }
  };
  const stored = storedFiles();
  const page = { name: 'invoice.html', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 <script>') };
  const r = await send(true, 'upload.html', [FILES.pdf, page], 'js-refused');
  assert.equal(r.status, 422);
  assert.equal(r.text, 'Sorry, the message was not sent: The file (invoice.html) is not of a type this form takes ' +
    '(pdf, png)');
  assert.equal(records().length, recs);
  assert.equal(storedFiles(), stored);
});

test('the example form as shipped, without a file field, still posts URL-encoded', async () => {
  const recs = records().length;
  const r = await send(true, 'contact.html', null, 'js-no-files');
  assert.match(r.type, /^application\/x-www-form-urlencoded/);
  assert.equal(r.status, 200);
  assert.equal(records().length, recs + 1);
});

test('curl -F with several files', async () => {
  const recs = records().length;
  const mails = mailbox().length;
  const dir = path.join(tmp, 'curl');
  fs.mkdirSync(dir, { recursive: true });
  const files = [FILES.pdf, FILES.png, FILES.png2];
  const args = ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '-F', `email=${TYPED.email}`,
    '-F', `message=${TYPED.message.replace('\n', '\r\n')}`, '-F', `name=${TYPED.name}`];
  files.forEach((f, i) => {
    const p = path.join(dir, `f${i}`);
    fs.writeFileSync(p, f.buffer);
    args.push('-F', `attachment=@${p};filename="${f.name}";type=${f.mimeType}`);
  });
  args.push(`http://127.0.0.1:${web.port}/scripts/postvane.cgi`);
  const r = spawnSync('/usr/bin/curl', args, { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '200');
  await assertDelivered(recs, mails, files);
});
