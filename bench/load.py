#!/usr/bin/python3
"""Load test: form submissions through lighttpd to a real SMTP server.

Installs postvane.cgi with its own installer into a temporary site tree,
serves it with lighttpd (mod_cgi) on a free loopback port, receives mail
with aiosmtpd on another, and posts COUNT submissions (default 1000) with
CONCURRENCY (default 32) at once, each with a distinct 5-line message.
Then it checks every page, every record (byte for byte but for its time
line), every mail, and the shape of every log line, and prints the figures.
Then a second phase points the program at a mail server that answers
slowly (every reply after 2 s) with smtp_timeout 3, posts SLOW_COUNT
(default 24) submissions at once and checks that every run ended within
smtp_timeout plus a second, each with its record on file and a failure
page that shows no internals.
Then a third phase turns on `rate_limit RATE/3600` (default 5) and posts
CONCURRENCY submissions at once from the one client address: exactly RATE
must be taken (recorded and mailed) and every other answered 429 with
Retry-After, nothing of it recorded or mailed.
Everything is bounded: a deadline for the whole run and a time-out per
request. Exit status 0 only when every check holds.

usage: bench/load.py [--count N] [--concurrency C] [--slow-count N] [--rate N] [--program PATH]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from aiosmtpd.controller import Controller

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOG_LINE = re.compile(r"^[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}:(Err|Info|dbg):p=[0-9]+  .*$")
TIME_LINE = re.compile(r"^x-time: -?[0-9]+ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n$")
CLOSING = "--RECORD-ENDS----------------------------------------\n"
SUCCESS = "Your request has been sent successfully"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Collector:
    """aiosmtpd handler that keeps every message it accepts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.mails.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"


class SlowSmtp:
    """A loopback SMTP server that answers every step after `delay` seconds:
    the greeting, each command and the end of data. Each connection has its
    own thread, which ends when the client goes."""

    def __init__(self, delay):
        self.delay = delay
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        conn.settimeout(30)
        try:
            with conn:
                time.sleep(self.delay)
                conn.sendall(b"220 slow.example ready\r\n")
                pending, in_data = b"", False
                while not self.stopped:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        if in_data and line != b".\r":
                            continue
                        time.sleep(self.delay)
                        in_data = line.upper().startswith(b"DATA")
                        conn.sendall(b"354 go ahead\r\n" if in_data else b"250 ok\r\n")
        except OSError:
            pass

    def stop(self):
        self.stopped = True
        self.sock.close()


def submission(i):
    lines = [f"line {j} of submission {i}" for j in range(1, 6)]
    fields = {"email": f"user{i}@example.org", "name": f"Visitor {i}", "message": "\r\n".join(lines)}
    block = "--MULTI-LINE-FIELD--\r\n" + "".join(l + "\r\n" for l in lines) + "--EOR--"
    record = f"email: {fields['email']}\nmessage: {block}\nname: {fields['name']}\n" + CLOSING
    # The installer's mail: sender mode, the subject naming the visitor, the
    # text of mail.txt. Date, Message-ID, the time and the reference differ
    # from mail to mail: compared as <date>, <id>, <time> and <ref>.
    text = "".join(f"    {l}\r\n" for l in lines)
    mail = (f"From: \"{fields['name']}\" <owner@example.org>\r\n"
            f"Subject: New submission to postvane from {fields['name']}\r\nTo: owner@example.org\r\n"
            f"Reply-To: \"{fields['name']}\" <{fields['email']}>\r\n"
            "Date: <date>\r\nMessage-ID: <id>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\n"
            f"New submission to postvane on <time>\r\n\r\nEmail: {fields['email']}\r\nMessage:\r\n{text}"
            f"Name: {fields['name']}\r\n\r\nReference: <ref>\r\n")
    return urllib.parse.urlencode(fields).encode(), record, mail.encode()


def start_lighttpd(lighttpd, conf, port, errlog):
    """lighttpd serving conf, once it accepts connections on 127.0.0.1:port
    (within 5 s). None when it does not come up, after a message that says
    why on standard error; a process that started is stopped again."""
    try:
        proc = subprocess.Popen([lighttpd, "-D", "-f", conf])
    except OSError as e:
        print(f"lighttpd did not start: {lighttpd}: {e.strerror} (Debian package lighttpd)", file=sys.stderr)
        return None
    for _ in range(100):
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        why = "it did not listen within 5 s"
    else:
        why = f"it exited with status {proc.returncode}"
    print(f"lighttpd did not come up on 127.0.0.1:{port}: {why}", file=sys.stderr)
    try:
        with open(errlog, errors="replace") as f:
            tail = f.read()[-2000:]
        if tail:
            print(f"its error log ({errlog}):\n{tail}", file=sys.stderr, end="")
    except OSError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--concurrency", type=int, default=32)
    ap.add_argument("--program", default=os.path.join(TOP, "build", "release", "postvane.cgi"))
    ap.add_argument("--deadline", type=float, default=600.0, help="seconds for the whole run")
    ap.add_argument("--slow-count", type=int, default=24, help="submissions to the slow mail server")
    ap.add_argument("--rate", type=int, default=5, help="rate_limit of the third phase (0: no such phase)")
    args = ap.parse_args()
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    if not os.path.exists(args.program):
        subprocess.run(["cmake", "--preset", "release"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)

    tmp = tempfile.mkdtemp(prefix="pvload.")
    procs = []
    collector = Collector()
    smtp_port = free_port()
    controller = Controller(collector, hostname="127.0.0.1", port=smtp_port)
    controller.start()
    try:
        www, cgi, work = (os.path.join(tmp, d) for d in ("www", "cgi-bin", "work"))
        os.mkdir(www)
        os.mkdir(cgi)
        # The web directory is the web server's user's (the installer
        # refuses one of root's), and that user can reach the tree.
        os.chmod(tmp, 0o755)
        if os.geteuid() == 0:
            import pwd
            try:
                pw = pwd.getpwnam("www-data")
            except KeyError:
                pw = pwd.getpwnam("nobody")
            os.chown(www, pw.pw_uid, pw.pw_gid)
        shutil.copy(args.program, os.path.join(tmp, "postvane.cgi"))
        answers = "\n".join([f"127.0.0.1:{smtp_port}", "owner@example.org", "", "bounce@example.org",
                             "", "", work, cgi, www]) + "\n"
        # The installer's exit status is 0 when it completed.
        inst = subprocess.run(["./postvane.cgi", "-install"], cwd=tmp, input=answers.encode(),
                              stdout=subprocess.DEVNULL, timeout=30)
        if inst.returncode != 0 or not os.path.exists(os.path.join(cgi, "postvane.ini")):
            print("installation failed", file=sys.stderr)
            return 1

        web_port = free_port()
        conf = os.path.join(tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'server.document-root = "{www}"\nserver.bind = "127.0.0.1"\nserver.port = {web_port}\n'
                    'server.modules = ("mod_alias", "mod_cgi")\n'
                    f'server.errorlog = "{tmp}/lighttpd.err"\nserver.max-connections = 256\n'
                    f'alias.url = ("/scripts/" => "{cgi}/")\n'
                    '$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }\n')
        web = start_lighttpd(lighttpd, conf, web_port, os.path.join(tmp, "lighttpd.err"))
        if web is None:
            return 1
        procs.append(web)

        url = f"http://127.0.0.1:{web_port}/scripts/postvane.cgi"
        expected = {}
        expected_mail = {}
        deadline = time.monotonic() + args.deadline

        def post(i):
            body, record, mail = submission(i)
            expected[f"user{i}@example.org"] = record
            expected_mail[f"user{i}@example.org"] = mail
            if time.monotonic() > deadline:
                return i, "deadline passed"
            req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
            with urllib.request.urlopen(req, timeout=60) as r:
                return i, r.read().decode("utf-8", "replace")

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.concurrency) as pool:
            pages = list(pool.map(post, range(args.count)))
        elapsed = time.monotonic() - start
        # the server may still be writing the last mails' replies
        for _ in range(100):
            if len(collector.mails) >= args.count:
                break
            time.sleep(0.05)

        ok_pages = sum(1 for _, page in pages if SUCCESS in page)
        text = open(os.path.join(work, "postvane.rec"), newline="").read()
        records = [r + CLOSING for r in text.split(CLOSING) if r]
        good_records = 0
        seen = set()
        for rec in records:
            first, rest = rec.split("\n", 1)
            m = re.match(r"^email: (\S+)\n", rest)
            if TIME_LINE.match(first + "\n") and m and expected.get(m.group(1)) == rest and m.group(1) not in seen:
                good_records += 1
                seen.add(m.group(1))
        mails = {}
        ids = set()
        for mail_from, rcpts, content in collector.mails:
            m = re.search(rb"^Email: (\S+)\r$", content, re.M)
            mid = re.search(rb"^Message-ID: (<[^>\r]+>)\r$", content, re.M)
            if mid:
                ids.add(mid.group(1))
            content = re.sub(rb"^Date: [^\r]*\r$", b"Date: <date>\r", content, count=1, flags=re.M)
            content = re.sub(rb"^Message-ID: [^\r]*\r$", b"Message-ID: <id>\r", content, count=1, flags=re.M)
            content = re.sub(rb"^(New submission to postvane on )[^\r]*\r$", rb"\1<time>\r", content, count=1,
                             flags=re.M)
            content = re.sub(rb"^Reference: [0-9]{8}-[0-9]{6}-[0-9]+\r$", b"Reference: <ref>\r", content, count=1,
                             flags=re.M)
            if mail_from == "bounce@example.org" and rcpts == ["owner@example.org"] and m \
                    and expected_mail.get(m.group(1).decode()) == content:
                mails[m.group(1).decode()] = content
        bad_log = 0
        log_lines = 0
        for name in ("postvane.log", "postvane.err"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                for line in open(path, newline="", errors="replace").read().split("\n")[:-1]:
                    log_lines += 1
                    bad_log += 0 if LOG_LINE.match(line) else 1

        print(f"submissions:            {args.count} at {args.concurrency} at once")
        print(f"submissions per second: {args.count / elapsed:.1f} ({elapsed:.2f} s)")
        print(f"success pages seen:     {ok_pages}")
        print(f"records on file:        {len(records)} ({good_records} byte-identical but for the time line)")
        print(f"mails received:         {len(collector.mails)} ({len(mails)} distinct, envelope and bytes as sent)")
        print(f"message ids:            {len(ids)} distinct")
        print(f"log lines off shape:    {bad_log} of {log_lines}")
        n = args.count
        good = ok_pages == n and len(records) == n and good_records == n and len(mails) == n \
            and len(collector.mails) == n and len(ids) == n and bad_log == 0
        good = slow_phase(args, url, cgi, work, set(seen)) and good
        good = rate_phase(args, url, cgi, work, f"127.0.0.1:{smtp_port}", collector) and good
        print("load test:", "passed" if good else "FAILED")
        return 0 if good else 1
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        controller.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def slow_phase(args, url, cgi, work, earlier):
    """Every reply after 2 s, smtp_timeout 3: each run gives up at its one
    deadline (no reply to HELO within 3 s), keeps its record and ends within
    smtp_timeout + 1 s, whatever the number of steps left."""
    n = args.slow_count
    if n <= 0:
        return True
    timeout = 3
    slow = SlowSmtp(2.0)
    ini = os.path.join(cgi, "postvane.ini")
    try:
        with open(ini) as f:
            settings = [l for l in f.read().splitlines() if not l.startswith(("host ", "smtp_timeout "))]
        with open(ini, "w") as f:
            f.write("\n".join(settings + [f"host 127.0.0.1:{slow.port}", f"smtp_timeout {timeout}"]) + "\n")
        expected = {}

        def post(i):
            body, record, _ = submission(i)
            expected[f"user{i}@example.org"] = record
            req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
            t0 = time.monotonic()
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    page = r.read().decode("utf-8", "replace")
            except urllib.error.HTTPError as e:  # the failure answers 502
                page = e.read().decode("utf-8", "replace")
            return time.monotonic() - t0, page

        ids = range(1000000, 1000000 + n)
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            results = list(pool.map(post, ids))
        times = [t for t, _ in results]
        late = sum(1 for t in times if t > timeout + 1)
        leaky = sum(1 for _, page in results
                    if SUCCESS in page or f":{slow.port}" in page or "owner@" in page or "Reference " not in page)
        text = open(os.path.join(work, "postvane.rec"), newline="").read()
        kept = set()
        for rec in (r + CLOSING for r in text.split(CLOSING) if r):
            rest = rec.split("\n", 1)[1]
            m = re.match(r"^email: (\S+)\n", rest)
            if m and m.group(1) not in earlier and expected.get(m.group(1)) == rest:
                kept.add(m.group(1))
        print(f"slow mail server:       {n} at once, every reply after 2 s, smtp_timeout {timeout}")
        print(f"  longest run:          {max(times):.2f} s (limit {timeout + 1} s), {late} over")
        print(f"  records on file:      {len(kept)} of {n}")
        print(f"  pages showing success or internals: {leaky}")
        return late == 0 and len(kept) == n and leaky == 0
    finally:
        slow.stop()


def rate_phase(args, url, cgi, work, host, collector):
    """rate_limit N/3600 and CONCURRENCY posts at once from one address:
    exactly N taken, the others 429 with Retry-After and kept nowhere."""
    n = args.rate
    if n <= 0:
        return True
    ini = os.path.join(cgi, "postvane.ini")
    with open(ini) as f:
        settings = [l for l in f.read().splitlines() if not l.startswith(("host ", "smtp_timeout ", "rate_limit "))]
    with open(ini, "w") as f:
        f.write("\n".join(settings + [f"host {host}", f"rate_limit {n}/3600"]) + "\n")
    rec = os.path.join(work, "postvane.rec")
    records_before = open(rec, newline="").read().count(CLOSING)
    mails_before = len(collector.mails)

    def post(i):
        body, _, _ = submission(i)
        req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers.get("Retry-After")
        except urllib.error.HTTPError as e:
            e.read()
            return e.code, e.headers.get("Retry-After")

    m = args.concurrency
    with concurrent.futures.ThreadPoolExecutor(m) as pool:
        answers = list(pool.map(post, range(2000000, 2000000 + m)))
    for _ in range(100):
        if len(collector.mails) >= mails_before + n:
            break
        time.sleep(0.05)
    taken = sum(1 for status, _ in answers if status == 200)
    limited = sum(1 for status, after in answers if status == 429 and after and after.isdigit())
    records = open(rec, newline="").read().count(CLOSING) - records_before
    mails = len(collector.mails) - mails_before
    print(f"rate limit:             rate_limit {n}/3600, {m} at once from one address")
    print(f"  taken:                {taken} (recorded {records}, mailed {mails}); 429 with Retry-After: {limited}")
    return taken == n and records == n and mails == n and limited == m - n


if __name__ == "__main__":
    sys.exit(main())
