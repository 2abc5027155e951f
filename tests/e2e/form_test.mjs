// The whole program where its users run it: installed by its own installer,
// published by lighttpd through mod_cgi, mailing through a real Postfix,
// and used by a person in headless Chromium typing into the sample form.
//
// Environment (set by tests/e2e/CMakeLists.txt):
//   PV_CGI          the built postvane.cgi
//   PV_E2E_OUT      where screenshots and copies of every log are left
//   PV_E2E_REQUIRE  1: a missing prerequisite fails the test instead of
//                   skipping it (scripts/test.sh sets it)
//   PV_CHROMIUM     the browser, /usr/bin/chromium unless set
// Exit status 77 means skipped (ctest SKIP_RETURN_CODE).

import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Lighttpd, MAIL_BOUNCE, MAIL_TO, Postfix, freePort, installSite } from './servers.mjs';
import { cleanUpAfter, launchBrowser, requirePrerequisites } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CGI = process.env.PV_CGI || '';
const OUT = process.env.PV_E2E_OUT || path.join(os.tmpdir(), 'postvane-e2e-out');
const CHROMIUM = process.env.PV_CHROMIUM || '/usr/bin/chromium';

requirePrerequisites({ cgi: CGI, chromium: CHROMIUM, here });

const { chromium } = await import('playwright-core');

// What the visitor types. The message has a line starting with a period, a
// line that is a single period and a line starting with two dashes, to
// show SMTP transparency and the multi-line framing survive the whole way.
const VISITOR = 'visitor@example.org';
const NAME = 'Jo Tester';
const MESSAGE_LINES = [
  'Hello from the browser test.',
  '.a line that starts with a period',
  '.',
  '--a line that starts with two dashes',
  'the last line',
];
const FRAMED = ['--MULTI-LINE-FIELD--', ...MESSAGE_LINES.map((l) => (l.startsWith('--') ? `+${l}` : l)), '--EOR--'];
const MAIL_CHECK = path.join(here, '../support/mail_check.py');

let tmp;
let postfix;
let web;
let site;
let browser;
const logs = [];

function readOr(file, dflt = '') {
  try { return fs.readFileSync(file, 'latin1'); } catch { return dflt; }
}

// The ctime() form of a time in UTC, as the record's time line shows it.
function ctimeUtc(secs) {
  const d = new Date(secs * 1000);
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const p2 = (n) => String(n).padStart(2, '0');
  return `${days[d.getUTCDay()]} ${months[d.getUTCMonth()]} ${String(d.getUTCDate()).padStart(2, ' ')} ` +
    `${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())} ${d.getUTCFullYear()}\n`;
}

// Checks one record's bytes: the time line within [t0, t1], the field
// lines in store_fields order, the closing line.
function assertRecord(rec, t0, t1, fields) {
  const m = /^x-time: (-?\d+) ([^\n]*\n)/.exec(rec);
  assert.ok(m, `record starts with a time line: ${JSON.stringify(rec.slice(0, 80))}`);
  const secs = Number(m[1]);
  assert.ok(secs >= t0 && secs <= t1, `record time ${secs} within ${t0}..${t1}`);
  assert.equal(m[2], ctimeUtc(secs));
  const body = fields.map(([k, v]) => `${k}: ${v}\n`).join('');
  assert.equal(rec.slice(m[0].length), body + '--RECORD-ENDS----------------------------------------\n');
}

// Splits an mbox into messages, each {envelope, headers: [[name, value]], body: [lines]}.
function parseMbox(text) {
  const msgs = [];
  for (const chunk of text.split(/^(?=From )/m).filter(Boolean)) {
    const lines = chunk.replace(/\n$/, '').split('\n');
    const envelope = lines.shift();
    const headers = [];
    while (lines.length && lines[0] !== '') {
      const line = lines.shift();
      if (/^[ \t]/.test(line) && headers.length) headers[headers.length - 1][1] += `\n${line}`;
      else {
        const i = line.indexOf(':');
        headers.push([line.slice(0, i), line.slice(i + 1).replace(/^ /, '')]);
      }
    }
    lines.shift();
    // mbox ends each message with one empty line, which is not the body's.
    if (lines.length && lines[lines.length - 1] === '') lines.pop();
    msgs.push({ envelope, headers, body: lines });
  }
  return msgs;
}

// The page a template gives with ||error|| substituted.
function page(template, error) {
  return fs.readFileSync(path.join(site.work, template), 'latin1').split('||error||').join(error);
}

// Opens the sample form, types into it, saves a screenshot of the filled
// form and of the answer, and returns the answer's response and text.
async function submit(caseName, { email, name, message }) {
  const dir = path.join(OUT, caseName);
  fs.mkdirSync(dir, { recursive: true });
  const context = await browser.newContext();
  const tab = await context.newPage();
  tab.setDefaultTimeout(15000);
  try {
    const form = await tab.goto(`http://127.0.0.1:${web.port}/postvane.htm`);
    assert.equal(form.status(), 200);
    assert.equal(await tab.title(), 'Postvane sample');
    await tab.locator('input[name="email"]').fill(email);
    await tab.locator('input[name="name"]').fill(name);
    // Typed line by line as a person would, Enter between the lines.
    const area = tab.locator('textarea[name="message"]');
    await area.click();
    for (const [i, line] of message.entries()) {
      if (i) await tab.keyboard.press('Enter');
      await tab.keyboard.type(line);
    }
    await tab.screenshot({ path: path.join(dir, '1-form.png'), fullPage: true });
    const answered = tab.waitForResponse((r) => r.url().endsWith('/scripts/postvane.cgi'));
    await tab.locator('button[type="submit"]').click();
    const resp = await answered;
    await tab.waitForLoadState('load');
    await tab.screenshot({ path: path.join(dir, '2-answer.png'), fullPage: true });
    return {
      status: resp.status(),
      type: resp.headers()['content-type'] || '',
      body: (await resp.body()).toString('latin1'),
      title: await tab.title(),
      text: await tab.locator('body').innerText(),
    };
  } finally {
    await context.close();
  }
}

before(async () => {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-e2e-'));
  fs.chmodSync(tmp, 0o755);

  postfix = new Postfix(path.join(tmp, 'postfix'));
  logs.push(['postfix.maillog', postfix.maillog], ['owner.mbox', postfix.mbox]);
  postfix.configure(await freePort());
  await postfix.start();

  site = installSite(path.join(tmp, 'site'), CGI, `127.0.0.1:${postfix.port}`);
  fs.writeFileSync(path.join(OUT, 'install.out'), site.installOutput);
  logs.push(['postvane.log', site.log], ['postvane.err', path.join(site.work, 'postvane.err')],
    ['postvane.rec', site.record], ['postvane.ini', site.ini]);
  web = new Lighttpd(path.join(tmp, 'lighttpd'), { docroot: site.www, cgibin: site.cgibin, port: await freePort() });
  logs.push(['lighttpd.error.log', web.errorLog], ['lighttpd.access.log', web.accessLog]);
  await web.start();

  browser = await launchBrowser(chromium, CHROMIUM);
});

cleanUpAfter({ out: OUT, limitSeconds: 180, state: () => ({ browser, servers: [web, postfix], logs, tmp }) });

test('the installer sets up the site from nine piped answers', () => {
  assert.equal(site.installStatus, 0, site.installOutput);
  // helo is written when this machine has a fully qualified name.
  const lines = fs.readFileSync(site.ini, 'utf8').split('\n');
  const helo = lines.filter((l) => l.startsWith('helo '));
  assert.ok(helo.length === 0 || /^helo [A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(helo[0]), helo[0]);
  assert.equal(lines.filter((l) => !l.startsWith('helo ')).join('\n'), [
    `host 127.0.0.1:${postfix.port}`, `work ${site.work}`, `to ${MAIL_TO}`, 'cc ',
    'store_fields email,message,name', 'required email,message', `bounce ${MAIL_BOUNCE}`,
    'from_field email', 'subject New submission to ||form|| ||ifdef||name|| from ||name|| ||endif||',
    `sender ${MAIL_TO}`, 'mail_template mail.txt', ''].join('\n'));
  for (const f of [path.join(site.cgibin, 'postvane.cgi'), path.join(site.www, 'postvane.htm'),
    path.join(site.work, 'sent.htm'), path.join(site.work, 'failed.htm'), path.join(site.work, 'mail.txt'),
    path.join(site.work, 'confirm.txt')])
    assert.ok(fs.existsSync(f), `${f} installed`);
});

// The text of the installer's mail template for these fields: the first
// line with the form and the time (UTC: lighttpd gives TZ), the fields by
// label with a multi-line value indented, the page and the reference.
function mailText(lines, { email = VISITOR, name = NAME, referer = true } = {}) {
  const msg = lines.length > 1 ? ['Message:', ...lines.map((l) => `    ${l}`)] : [`Message: ${lines[0]}`];
  return [/^New submission to postvane on \d{1,2} [A-Z][a-z]{2} \d{4} at \d\d:\d\d \(UTC\+00:00\)$/, '',
    `Email: ${email}`, ...msg, `Name: ${name}`, '',
    ...(referer ? [`Sent from: http://127.0.0.1:${web.port}/postvane.htm`] : []),
    /^Reference: \d{8}-\d{6}-\d+$/];
}

// The body's lines against mailText's (strings equal, patterns matched).
function assertText(body, want) {
  assert.equal(body.length, want.length, JSON.stringify(body));
  want.forEach((w, i) => (typeof w === 'string' ? assert.equal(body[i], w) : assert.match(body[i], w)));
}

test('a visitor submits the form: success page, one record, the mail delivered by Postfix', async () => {
  const t0 = Math.floor(Date.now() / 1000);
  const r = await submit('1-success', { email: VISITOR, name: NAME, message: MESSAGE_LINES });
  const t1 = Math.ceil(Date.now() / 1000);
  assert.equal(r.status, 200);
  assert.match(r.type, /^text\/html/);
  assert.equal(r.title, 'Thanks we have received your request');
  assert.equal(r.body, page('sent.htm', ''));
  assert.match(r.text, /Your request has been sent successfully/);

  // The browser sends the textarea's lines joined by CR LF; the record
  // keeps them inside the framed block (the mail shows them indented).
  assertRecord(readOr(site.record), t0, t1,
    [['email', VISITOR], ['message', FRAMED.join('\r\n')], ['name', NAME]]);

  assert.ok(await postfix.waitDelivered(1, 20000), `delivered: ${postfix.logText()}`);
  const msgs = parseMbox(postfix.mboxText());
  assert.equal(msgs.length, 1);
  const [mail] = msgs;
  assert.match(mail.envelope, new RegExp(`^From ${MAIL_BOUNCE} `));
  const hdr = (n) => mail.headers.filter(([k]) => k.toLowerCase() === n.toLowerCase()).map(([, v]) => v);
  assert.deepEqual(hdr('Return-Path'), [`<${MAIL_BOUNCE}>`]);
  assert.deepEqual(hdr('Delivered-To'), [MAIL_TO]);
  assert.deepEqual(hdr('X-Original-To'), [MAIL_TO]);
  // The program's own header block, in its order, unchanged by Postfix:
  // the installer's sender mode, the subject naming the form and visitor.
  const own = mail.headers.filter(([k]) => ['From', 'Cc', 'Subject', 'To', 'Reply-To'].includes(k));
  assert.deepEqual(own, [['From', `"${NAME}" <${MAIL_TO}>`], ['Subject', `New submission to postvane from ${NAME}`],
    ['To', MAIL_TO], ['Reply-To', `"${NAME}" <${VISITOR}>`]]);
  assertText(mail.body, mailText(MESSAGE_LINES));

  assert.match(readOr(site.log), /Finished ok/);
});

// A message of the mbox as a mail reader decodes it (Python's email
// package, policy=default): defects, From and Reply-To, Subject, the text.
function decodeMessage(mbox, index) {
  const script = [
    'import email.policy, json, mailbox, sys',
    'box = mailbox.mbox(sys.argv[1], factory=None, create=False)',
    'raw = box.get_bytes(int(sys.argv[2]))',
    'm = email.message_from_bytes(raw, policy=email.policy.default)',
    'defects = [repr(d) for d in m.defects] + [repr(d) for _, v in m.items() for d in getattr(v, "defects", ())]',
    'box_ = lambda f: [[a.display_name, a.addr_spec] for a in m[f].addresses] if m[f] is not None else []',
    'print(json.dumps({"defects": defects, "from": box_("From"), "replyTo": box_("Reply-To"),',
    '  "subject": str(m["Subject"]), "body": m.get_content(), "cte": m["Content-Transfer-Encoding"],',
    '  "eightBit": sum(1 for b in raw if b > 127)}))',
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', script, mbox, String(index)], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('a visitor types in several languages: the mail decodes to exactly that', async () => {
  const name = 'Zo\u00eb Bront\u00eb \u674e\u5c0f\u9f99 \u{1F642}';
  const lines = ['Gr\u00fc\u00dfe aus K\u00f6ln \u{1F642}', '\u4f60\u597d\uff0c\u4e16\u754c', '.'];
  const recBefore = readOr(site.record);
  const before = parseMbox(postfix.mboxText()).length;
  const r = await submit('1b-utf8', { email: VISITOR, name, message: lines });
  assert.equal(r.status, 200);
  assert.equal(r.title, 'Thanks we have received your request');
  // The page declares UTF-8, so the browser posts UTF-8, and the record
  // keeps it as posted.
  const rec = fs.readFileSync(site.record).subarray(Buffer.byteLength(recBefore, 'latin1')).toString('utf8');
  assert.ok(rec.includes(`\nname: ${name}\n`), rec);
  assert.ok(await postfix.waitDelivered(before + 1, 20000), `delivered: ${postfix.logText()}`);
  const mail = decodeMessage(postfix.mbox, before);
  assert.deepEqual(mail.defects, []);
  assert.deepEqual(mail.from, [[name, MAIL_TO]]);
  assert.deepEqual(mail.replyTo, [[name, VISITOR]]);
  assert.equal(mail.subject, `New submission to postvane from ${name}`);
  assert.equal(mail.cte, 'quoted-printable');
  assert.equal(mail.eightBit, 0);
  assertText(mail.body.replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n'), mailText(lines, { name }));
});

test('smtp_tls starttls: the mail goes to Postfix inside TLS, its certificate checked against the test CA', async () => {
  const iniBefore = fs.readFileSync(site.ini, 'utf8');
  fs.writeFileSync(site.ini, `${iniBefore}smtp_tls starttls\nsmtp_ca_file ${postfix.caFile}\n`);
  try {
    const before = parseMbox(postfix.mboxText()).length;
    const r = await submit('1c-starttls', { email: VISITOR, name: NAME, message: ['Sent inside TLS'] });
    assert.equal(r.status, 200);
    assert.equal(r.title, 'Thanks we have received your request');
    assert.ok(await postfix.waitDelivered(before + 1, 20000), `delivered: ${postfix.logText()}`);
    assert.match(postfix.logText(), /TLS connection established from \S+\[127\.0\.0\.1\]: TLSv1\.[23]/);
    const log = readOr(site.log);
    assert.match(log, /smail: send ehlo/);
    assert.match(log, /smail: TLS started with 127\.0\.0\.1/);
    const msgs = parseMbox(postfix.mboxText());
    assert.equal(msgs.length, before + 1);
    assertText(msgs[before].body, mailText(['Sent inside TLS']));
  } finally {
    fs.writeFileSync(site.ini, iniBefore);
  }
});

// The browser does not send the sample form with the message empty (it is
// `required`); one of blanks only it sends, and the program refuses it as
// missing.
test('the required message left blank: failure page naming it, no record, no mail', async () => {
  const recBefore = readOr(site.record);
  const mboxBefore = postfix.mboxText();
  const connBefore = postfix.connections();
  const r = await submit('2-required-missing', { email: VISITOR, name: NAME, message: ['   ', '\t '] });
  assert.equal(r.status, 422);
  assert.equal(r.title, 'Failed to submit form');
  assert.equal(r.body, page('failed.htm', 'Required field (message) missing or blank'));
  assert.match(r.text, /Sorry an error occured: Required field \(message\) missing or blank/);
  assert.equal(readOr(site.record), recBefore);
  // Give a stray connection time to show up in the mail log.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(postfix.connections(), connBefore);
  assert.equal(postfix.mboxText(), mboxBefore);
});

test('the settings file missing: a short page with a reference, nothing recorded or mailed', async () => {
  const moved = `${site.ini}.away`;
  fs.renameSync(site.ini, moved);
  try {
    const recBefore = readOr(site.record);
    const connBefore = postfix.connections();
    const r = await submit('3-settings-missing', { email: VISITOR, name: NAME, message: ['hello'] });
    assert.equal(r.status, 500);
    assert.match(r.type, /^text\/html/);
    // Without settings there is no work directory and so no template: the
    // program's own page, which names no path (the reason goes to standard
    // error with the same reference).
    assert.match(r.body, /The form could not be sent; please try again later\. Reference [0-9]{8}-[0-9]{6}-[0-9]+/);
    assert.doesNotMatch(r.body, /postvane\.ini/);
    assert.equal(readOr(site.record), recBefore);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(postfix.connections(), connBefore);
  } finally {
    fs.renameSync(moved, site.ini);
  }
});

test('the mail server stopped: failure page with a reference, the log naming the refused connection, the record kept', async () => {
  await postfix.stop();
  const recBefore = readOr(site.record);
  const t0 = Math.floor(Date.now() / 1000);
  const r = await submit('4-mail-server-down', { email: VISITOR, name: NAME, message: ['Anyone there?'] });
  const t1 = Math.ceil(Date.now() / 1000);
  const host = `127.0.0.1:${postfix.port}`;
  const reason = `Sending email message to (${MAIL_TO}) host (${host}) failed (open (${host}) failed Connection refused)`;
  assert.equal(r.status, 502);
  assert.equal(r.title, 'Failed to submit form');
  // The page shows no host and no recipient, only a reference that the
  // log's error line carries with the full reason.
  const m = r.body.match(/Reference ([0-9]{8}-[0-9]{6}-[0-9]+)/);
  assert.ok(m, r.body);
  assert.equal(r.body, page('failed.htm', `The form could not be sent; please try again later. Reference ${m[1]}`));
  assert.ok(readOr(site.log).includes(`Failed for some reason (${reason}) reference ${m[1]}`));
  const rec = readOr(site.record);
  assert.equal(rec.slice(0, recBefore.length), recBefore);
  assertRecord(rec.slice(recBefore.length), t0, t1,
    [['email', VISITOR], ['message', 'Anyone there?'], ['name', NAME]]);
  assert.match(readOr(site.log), new RegExp(`postvane: Send email failed \\(${reason.replace(/[()]/g, '\\$&')}\\)`));
});

test('queue yes with the mail server stopped: the success page, then -flush delivers it once Postfix is back', async () => {
  // The test before left Postfix stopped.
  const iniBefore = fs.readFileSync(site.ini, 'utf8');
  fs.writeFileSync(site.ini, `${iniBefore}queue yes\n`);
  try {
    const r = await submit('5-queued', { email: VISITOR, name: NAME, message: ['Kept for later'] });
    assert.equal(r.status, 200);
    assert.equal(r.title, 'Thanks we have received your request');
    const queue = path.join(site.work, 'postvane.queue');
    assert.equal(fs.readdirSync(queue).filter((n) => n.endsWith('.msg')).length, 1);
    assert.match(readOr(site.log), /postvane: mail queued as q\S+\.msg \(open \(127\.0\.0\.1:\d+\) failed Connection refused\)/);

    const before = parseMbox(postfix.mboxText()).length;
    await postfix.start();
    const flush = spawnSync('./postvane.cgi', ['-flush'], { cwd: site.cgibin, encoding: 'utf8', timeout: 60000 });
    assert.equal(flush.status, 0, flush.stdout + flush.stderr);
    assert.match(flush.stdout, /flush: 1 sent, 0 kept for later/);
    assert.ok(await postfix.waitDelivered(before + 1, 20000), `delivered: ${postfix.logText()}`);
    const msgs = parseMbox(postfix.mboxText());
    assert.equal(msgs.length, before + 1);
    assertText(msgs[before].body, mailText(['Kept for later']));
    assert.deepEqual(fs.readdirSync(queue).filter((n) => n.endsWith('.msg')), []);
  } finally {
    fs.writeFileSync(site.ini, iniBefore);
  }
});

// Last, since it adds mail for a second mailbox: the confirmation to a
// visitor at example.test and the notification, as Postfix delivers them,
// read by Python's email package and SpamAssassin (mail_check.py).
test('with confirm_template set the visitor gets a confirmation; both mails score low', async () => {
  const iniBefore = fs.readFileSync(site.ini, 'utf8');
  fs.writeFileSync(site.ini, `${iniBefore}confirm_template confirm.txt\nhelo mail.pv-test.example\n`);
  const visitor = 'jo.visitor@example.test';
  try {
    const owners = parseMbox(postfix.mboxText()).length;
    const r = await submit('6-confirmation', { email: visitor, name: NAME, message: ['Could you call me back?'] });
    assert.equal(r.status, 200);
    const end = Date.now() + 20000;
    while (Date.now() < end && (parseMbox(postfix.visitorsText()).length < 1 ||
      parseMbox(postfix.mboxText()).length < owners + 1)) await new Promise((res) => setTimeout(res, 100));
    const [confirmation] = parseMbox(postfix.visitorsText());
    assert.ok(confirmation, `delivered: ${postfix.logText()}`);
    assert.match(confirmation.envelope, new RegExp(`^From ${MAIL_BOUNCE} `));
    const hdr = (n) => confirmation.headers.filter(([k]) => k === n).map(([, v]) => v);
    assert.deepEqual(hdr('From'), [MAIL_TO]);
    assert.deepEqual(hdr('To'), [visitor]);
    assert.deepEqual(hdr('Auto-Submitted'), ['auto-replied']);
    assert.deepEqual(hdr('Reply-To'), []);
    assert.deepEqual(hdr('Subject'), ['We received your message']);
    assert.ok(!confirmation.body.join('\n').includes('call me back'), 'nothing the visitor typed');
    assert.ok(readOr(site.log).includes(`Confirmation to ${visitor} (1 of 3 today)`));
    // Each as the receiver's software reads it, with SpamAssassin's score.
    const dir = fs.mkdtempSync(path.join(tmp, 'check-'));
    const mboxes = [[postfix.mbox, owners], [postfix.visitorsMbox, 0]];
    for (const [box, index] of mboxes) {
      const raw = spawnSync('/usr/bin/python3', ['-c',
        'import mailbox,sys; sys.stdout.buffer.write(mailbox.mbox(sys.argv[1]).get_bytes(int(sys.argv[2])))',
        box, String(index)], { timeout: 30000 });
      assert.equal(raw.status, 0, String(raw.stderr));
      const file = path.join(dir, `${path.basename(box)}.eml`);
      fs.writeFileSync(file, Buffer.concat([Buffer.from('MAIL FROM:<x>\n\n'), raw.stdout]));
      const c = spawnSync('/usr/bin/python3', [MAIL_CHECK, file, '--spam'], { encoding: 'utf8', timeout: 150000 });
      assert.equal(c.status, 0, c.stderr);
      assert.match(c.stdout, /^defects: none$/m);
      const score = Number((/^score: (-?[0-9.]+)$/m.exec(c.stdout) || [])[1]);
      console.log(`${path.basename(box)}: SpamAssassin ${score} (${(/^spam-tests: (.*)$/m.exec(c.stdout) || [])[1]})`);
      assert.ok(score <= 1.0, c.stdout);
    }
  } finally {
    fs.writeFileSync(site.ini, iniBefore);
  }
});
