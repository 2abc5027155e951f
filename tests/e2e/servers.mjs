// The real servers of the end-to-end test, each started in a directory of
// its own and stopped by process id:
//  - Postfix from Debian (postfix -c DIR): its own main.cf and master.cf, its
//    own queue, smtpd on a free loopback port, and the virtual delivery agent
//    writing every message for owner@example.test into one mbox file and
//    every other one for example.test (a visitor's confirmation) into a
//    second; mail for any other domain bounces at once, so nothing leaves
//    the machine;
//    STARTTLS offered (never required) with a certificate for 127.0.0.1
//    from a test CA made by tests/support/make_certs.sh, AUTH only inside
//    TLS;
//  - lighttpd from Debian: the web directory as document root and the
//    cgi-bin directory mapped to /scripts/ through mod_cgi;
//  - the site itself, installed by the program's own installer with its nine
//    answers piped in.
// Every wait here has a time limit; nothing talks to anything but 127.0.0.1.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const MAKE_CERTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/make_certs.sh');

export const MAIL_TO = 'owner@example.test';
export const MAIL_BOUNCE = 'bounce@example.test';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port that nothing listens on right now: bind port 0, read the
// port back, close.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.setTimeout(1000);
    sock.on('connect', () => { sock.destroy(); resolve(true); });
    sock.on('timeout', () => { sock.destroy(); resolve(false); });
    sock.on('error', () => resolve(false));
  });
}

// Waits up to `ms` for a TCP listener on 127.0.0.1:port.
export async function waitListening(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await canConnect(port)) return true;
    await sleep(100);
  }
  return false;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Sends SIGTERM to pid, waits up to `ms` for it to go, then SIGKILL.
async function stopPid(pid, ms) {
  if (!pid || !alive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (!alive(pid)) return;
    await sleep(100);
  }
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...opts });
  if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
  return r;
}

// Every program the test needs, with what is missing named; an empty list
// when all are there.
export function missingTools(chromium) {
  const want = [
    ['/usr/sbin/postfix', 'postfix'],
    ['/usr/lib/postfix/sbin/master', 'postfix'],
    ['/usr/sbin/lighttpd', 'lighttpd'],
    [chromium, 'chromium'],
  ];
  return want.filter(([p]) => !fs.existsSync(p)).map(([p, pkg]) => `${p} (Debian package ${pkg})`);
}

export class Postfix {
  constructor(dir) {
    this.dir = dir;
    this.etc = path.join(dir, 'etc');
    this.queue = path.join(dir, 'queue');
    this.mailDir = path.join(dir, 'mail');
    this.mbox = path.join(this.mailDir, 'owner.mbox');
    this.visitorsMbox = path.join(this.mailDir, 'visitors.mbox');
    this.maillog = path.join(dir, 'maillog');
    this.port = 0;
    this.certs = path.join(dir, 'certs');
    // The CA the program is told to trust (smtp_ca_file).
    this.caFile = path.join(this.certs, 'ca.pem');
  }

  // Writes the configuration for smtpd on 127.0.0.1:port. Mail for the one
  // virtual domain example.test goes to the virtual agent, which writes
  // mbox files owned by nobody; everything else is refused.
  configure(port) {
    this.port = port;
    const data = path.join(this.dir, 'data');
    for (const d of [this.etc, this.queue, data, this.mailDir]) fs.mkdirSync(d, { recursive: true });
    // The daemons run as the postfix user and must reach the queue.
    fs.chmodSync(this.dir, 0o755);
    const postfixUid = Number(run('id', ['-u', 'postfix']).stdout.trim());
    fs.chownSync(data, postfixUid, 0);
    fs.chownSync(this.mailDir, 65534, 65534);
    fs.chmodSync(this.mailDir, 0o700);
    fs.writeFileSync(path.join(this.etc, 'vmailbox'), `${MAIL_TO} owner.mbox\n@example.test visitors.mbox\n`);
    const made = run('bash', [MAKE_CERTS, this.certs]);
    if (made.status !== 0) throw new Error(`make_certs.sh failed: ${made.stderr}`);
    fs.writeFileSync(path.join(this.etc, 'main.cf'), [
      'compatibility_level = 3.6',
      `queue_directory = ${this.queue}`,
      `data_directory = ${data}`,
      'meta_directory = /etc/postfix',
      'daemon_directory = /usr/lib/postfix/sbin',
      'command_directory = /usr/sbin',
      'shlib_directory = /usr/lib/postfix',
      'mail_owner = postfix',
      'setgid_group = postdrop',
      // No syslog here: the instance logs through postlogd into its own file.
      `maillog_file = ${this.maillog}`,
      `maillog_file_prefixes = ${this.dir}`,
      'myhostname = mail.pv-test.invalid',
      'mydomain = pv-test.invalid',
      'myorigin = $myhostname',
      'mydestination =',
      'inet_interfaces = 127.0.0.1',
      'inet_protocols = ipv4',
      'mynetworks = 127.0.0.0/8',
      'relayhost =',
      'smtpd_relay_restrictions = permit_mynetworks, reject',
      'smtputf8_enable = no',
      // STARTTLS offered, plain text still taken; a login only inside TLS.
      'smtpd_tls_security_level = may',
      `smtpd_tls_cert_file = ${path.join(this.certs, 'good.pem')}`,
      `smtpd_tls_key_file = ${path.join(this.certs, 'good.key')}`,
      'smtpd_tls_auth_only = yes',
      'smtpd_tls_loglevel = 1',
      // Refuse 8-bit data that was not announced as such, in the text and
      // in the headers: the program sends plain 7-bit mail after HELO.
      'strict_8bitmime = yes',
      'strict_7bit_headers = yes',
      'alias_maps =',
      'alias_database =',
      'local_recipient_maps =',
      'biff = no',
      'virtual_mailbox_domains = example.test',
      `virtual_mailbox_base = ${this.mailDir}`,
      `virtual_mailbox_maps = texthash:${path.join(this.etc, 'vmailbox')}`,
      'virtual_uid_maps = static:65534',
      'virtual_gid_maps = static:65534',
      'virtual_minimum_uid = 1',
      // Anything not for example.test is bounced here, never relayed.
      'default_transport = error:this test delivers nothing beyond example.test',
      'relay_transport = error:this test delivers nothing beyond example.test',
      '',
    ].join('\n'));
    // service type private unpriv chroot wakeup maxproc command; nothing is
    // chrooted, and only the delivery agent keeps root to switch to the
    // mailbox owner.
    fs.writeFileSync(path.join(this.etc, 'master.cf'), [
      `127.0.0.1:${port} inet n - n - - smtpd`,
      'pickup unix n - n 60 1 pickup',
      'cleanup unix n - n - 0 cleanup',
      'qmgr unix n - n 300 1 qmgr',
      'rewrite unix - - n - - trivial-rewrite',
      'bounce unix - - n - 0 bounce',
      'defer unix - - n - 0 bounce',
      'trace unix - - n - 0 bounce',
      'verify unix - - n - 1 verify',
      'flush unix n - n 1000? 0 flush',
      'proxymap unix - - n - - proxymap',
      'showq unix n - n - - showq',
      'error unix - - n - - error',
      'retry unix - - n - - error',
      'discard unix - - n - - discard',
      'virtual unix - n n - - virtual',
      'anvil unix - - n - 1 anvil',
      'scache unix - - n - 1 scache',
      'postlog unix-dgram n - n - 1 postlogd',
      'tlsmgr unix - - n 1000? 1 tlsmgr',
      '',
    ].join('\n'));
  }

  masterPid() {
    try {
      return Number(fs.readFileSync(path.join(this.queue, 'pid', 'master.pid'), 'utf8').trim()) || 0;
    } catch {
      return 0;
    }
  }

  async start() {
    const r = run('/usr/sbin/postfix', ['-c', this.etc, 'start']);
    if (r.status !== 0) throw new Error(`postfix start failed (${r.status}): ${r.stdout}${r.stderr}`);
    if (!(await waitListening(this.port, 15000))) throw new Error(`postfix smtpd not listening on ${this.port}`);
    this.pid = this.masterPid();
  }

  // Stops the instance: postfix stop, then the master's pid if it lingers.
  async stop() {
    const pid = this.pid || this.masterPid();
    if (!pid || !alive(pid)) return;
    run('/usr/sbin/postfix', ['-c', this.etc, 'stop']);
    const end = Date.now() + 10000;
    while (alive(pid) && Date.now() < end) await sleep(100);
    await stopPid(pid, 3000);
    this.pid = 0;
  }

  mboxText() {
    try { return fs.readFileSync(this.mbox, 'latin1'); } catch { return ''; }
  }

  visitorsText() {
    try { return fs.readFileSync(this.visitorsMbox, 'latin1'); } catch { return ''; }
  }

  logText() {
    try { return fs.readFileSync(this.maillog, 'utf8'); } catch { return ''; }
  }

  // SMTP connections smtpd has logged so far.
  connections() {
    return (this.logText().match(/postfix\/smtpd\[\d+\]: connect from /g) || []).length;
  }

  // Waits up to `ms` for the mailbox to hold `count` messages, each
  // delivery logged as "status=sent".
  async waitDelivered(count, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const sent = (this.logText().match(/postfix\/virtual\[\d+\]: .* status=sent /g) || []).length;
      if (sent >= count) return true;
      await sleep(100);
    }
    return false;
  }
}

export class Lighttpd {
  // `extra`: further configuration lines, such as
  // 'server.stream-request-body = 2' (start the CGI program before the
  // whole body has arrived).
  constructor(dir, { docroot, cgibin, port, extra = [] }) {
    this.dir = dir;
    this.port = port;
    this.conf = path.join(dir, 'lighttpd.conf');
    this.errorLog = path.join(dir, 'error.log');
    this.accessLog = path.join(dir, 'access.log');
    fs.mkdirSync(dir, { recursive: true });
    // mod_cgi runs each script in the script's own directory, which is
    // where the program looks for its settings file. TZ is given so that
    // the record's local-time text is predictable.
    fs.writeFileSync(this.conf, [
      'server.modules = ("mod_alias", "mod_cgi", "mod_setenv", "mod_accesslog")',
      `server.document-root = "${docroot}"`,
      'server.bind = "127.0.0.1"',
      `server.port = ${port}`,
      `server.errorlog = "${this.errorLog}"`,
      `accesslog.filename = "${this.accessLog}"`,
      `alias.url = ("/scripts/" => "${cgibin}/")`,
      '$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }',
      'setenv.add-environment = ("TZ" => "UTC")',
      'mimetype.assign = (".htm" => "text/html", ".html" => "text/html")',
      ...extra,
      '',
    ].join('\n'));
  }

  async start() {
    const out = fs.openSync(path.join(this.dir, 'lighttpd.out'), 'a');
    this.proc = spawn('/usr/sbin/lighttpd', ['-D', '-f', this.conf], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    if (!(await waitListening(this.port, 10000))) {
      await this.stop();
      throw new Error(`lighttpd not listening on ${this.port}: ${fs.readFileSync(this.errorLog, 'utf8')}`);
    }
  }

  async stop() {
    if (this.proc) await stopPid(this.proc.pid, 5000);
    this.proc = null;
  }
}

// The web server's user as the installer sees it, the owner of the web
// directory: Debian's www-data, or nobody where there is none.
export function webUser() {
  const passwd = fs.readFileSync('/etc/passwd', 'utf8').split('\n').map((l) => l.split(':'));
  const entry = passwd.find((f) => f[0] === 'www-data') || passwd.find((f) => f[0] === 'nobody');
  return { name: entry[0], uid: Number(entry[2]), gid: Number(entry[3]) };
}

// Installs the program into root/{www,cgi-bin,work} with its own installer:
// the binary is copied into a staging directory (the installer copies
// ./postvane.cgi) and `postvane.cgi -install` gets the nine answers. The
// web directory is the web server's user's, as on a real site (a web
// directory of root's is refused), and the directories on the way let that
// user through (the installer checks as that user).
export function installSite(root, cgi, smtpHost) {
  const site = {
    root,
    www: path.join(root, 'www'),
    cgibin: path.join(root, 'cgi-bin'),
    work: path.join(root, 'work'),
    stage: path.join(root, 'stage'),
  };
  for (const d of [site.www, site.cgibin, site.stage]) fs.mkdirSync(d, { recursive: true });
  for (const d of [path.dirname(root), root, site.cgibin]) fs.chmodSync(d, 0o755);
  const user = webUser();
  fs.chownSync(site.www, user.uid, user.gid);
  fs.copyFileSync(cgi, path.join(site.stage, 'postvane.cgi'));
  fs.chmodSync(path.join(site.stage, 'postvane.cgi'), 0o755);
  const answers = [
    smtpHost, // SMTP server
    MAIL_TO, // destination
    '', // copy recipient: none
    MAIL_BOUNCE, // bounce address
    '', // fields to store: the default email,message,name
    '', // required fields: the default email,message
    site.work,
    site.cgibin,
    site.www,
  ];
  const r = run('./postvane.cgi', ['-install'], { cwd: site.stage, input: answers.join('\n') + '\n' });
  site.installOutput = r.stdout + r.stderr;
  site.installStatus = r.status;
  site.ini = path.join(site.cgibin, 'postvane.ini');
  site.record = path.join(site.work, 'postvane.rec');
  site.log = path.join(site.work, 'postvane.log');
  return site;
}
