#!/usr/bin/python3
"""detach_test - with `deliver after`, each web server has the whole response
before the mail server has said a word, and neither waits for the process
that delivers afterwards nor kills it.

Under each of
  lighttpd      mod_cgi
  apache-cgi    Apache, prefork MPM, mod_cgi
  apache-cgid   Apache, event MPM, mod_cgid (the CGI daemon)
  nginx         nginx with fcgiwrap (run as www-data, as Debian runs it)
each started here in a temporary directory on a free loopback port (never
the machine's own configuration), in a session of its own (Apache ends
its whole process group when it stops, as it would under a service
manager), the program is published as
/scripts/postvane.cgi with `deliver after`, and its mail server is a loopback
aiosmtpd (tests/support/smtp_capture.py) behind tests/support/slow_proxy.py,
which passes nothing from the server on until the test creates its gate
file. Then, for each server:

1. a POST gets its whole response (status 200, the success page, the end of
   the response) while the mail server has not greeted: no mail has been
   delivered, the message is in the queue, and the process that delivers
   it (named in the log) is alive, a session leader of its own, with
   standard input, output and error on /dev/null;
2. while it waits, the server answers a second POST and a page: nothing of
   it is tied up;
3. three seconds later the delivering processes are still there, and then
   the web server is stopped (SIGTERM, as a stop or restart does): they
   are still there;
4. the gate opens: both mails arrive, the queue empties, and the log says
   "deliver: sent" for each.

Prints, per server, the response time and what was seen. Exit status 0 when
every check passed, 1 otherwise, 77 (skipped) when not run as root or a
server is missing, unless PV_E2E_REQUIRE=1.
"""
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(SOURCE, "tests", "support")
PYTHON = "/usr/bin/python3"
MODULES = "/usr/lib/apache2/modules"
NEEDED = ["/usr/sbin/lighttpd", "/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/sbin/fcgiwrap", "/usr/bin/setpriv",
          MODULES + "/mod_cgid.so", MODULES + "/mod_mpm_prefork.so"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def skip(why):
    print("detach test skipped: " + why)
    sys.exit(1 if os.environ.get("PV_E2E_REQUIRE") == "1" else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(done, seconds, step=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(step)
    return done()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_script(name, args, out):
    """A support script that prints its port first; (process, port)."""
    f = open(out, "w")
    p = subprocess.Popen([PYTHON, os.path.join(SUPPORT, name)] + args, stdout=f, stderr=subprocess.STDOUT)
    port = None

    def got():
        nonlocal port
        try:
            first = open(out).readline().strip()
        except OSError:
            return False
        if first.isdigit():
            port = int(first)
            return True
        return p.poll() is not None

    wait_for(got, 20)
    return p, port


def post(url, body, timeout=10):
    """(status, text, seconds) of a POST, the response read to its end."""
    data = body.encode()
    req = urllib.request.Request(url, data=data, method="POST",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    t0 = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read().decode("utf-8", "replace")
            return r.status, text, time.monotonic() - t0
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace"), time.monotonic() - t0
    except OSError as e:
        return 0, str(e), time.monotonic() - t0


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return 0


def proc_state(pid):
    """(state letter, session id) of a process, or (None, None)."""
    try:
        s = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None, None
    rest = s[s.rfind(")") + 2:].split()
    return rest[0], int(rest[3])


def alive(pid):
    state, _ = proc_state(pid)
    return state is not None and state not in ("Z", "X")


class Site:
    """The program published from cgi-bin, with its work directory given to
    the user the web server runs it as."""

    def __init__(self, root, cgi, smtp_port, user):
        self.root = root
        self.www = os.path.join(root, "www")
        self.cgibin = os.path.join(root, "cgi-bin")
        self.work = os.path.join(root, "work")
        for d in (self.www, self.cgibin, self.work):
            os.makedirs(d)
        shutil.copy(cgi, os.path.join(self.cgibin, "postvane.cgi"))
        os.chmod(os.path.join(self.cgibin, "postvane.cgi"), 0o755)
        with open(os.path.join(self.www, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><title>t</title>\n")
        for name, text in (("sent.htm", "Your request has been sent successfully ||error||\n"),
                           ("failed.htm", "Sorry an error occured: ||error||\n")):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.cgibin, "postvane.ini"), "w") as f:
            f.write("host 127.0.0.1:%d\nwork %s\nto owner@example.org\nbounce bounce@example.org\n"
                    "store_fields email,message\nrequired email,message\nfrom_field email\nsubject Detach\n"
                    "deliver after\nsmtp_timeout 60\n" % (smtp_port, self.work))
        uid = pwd.getpwnam(user).pw_uid
        gid = pwd.getpwnam(user).pw_gid
        for dirpath, _, names in os.walk(self.work):
            os.chown(dirpath, uid, gid)
            for n in names:
                os.chown(os.path.join(dirpath, n), uid, gid)
        self.log = os.path.join(self.work, "postvane.log")
        self.queue = os.path.join(self.work, "postvane.queue")

    def log_text(self):
        try:
            return open(self.log, errors="replace").read()
        except OSError:
            return ""

    def delivering(self):
        """The process ids the runs left to deliver, in order."""
        mark = "deliver: after the answer in process "
        out = []
        for line in self.log_text().splitlines():
            at = line.find(mark)
            if at >= 0:
                out.append(int(line[at + len(mark):].split()[0]))
        return out

    def queued(self):
        return glob.glob(os.path.join(self.queue, "*.msg"))


def lighttpd(t, site, port):
    conf = os.path.join(t, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.modules = ("mod_alias", "mod_cgi")\n'
                'server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                'server.errorlog = "%s/lighttpd.err"\nalias.url = ("/scripts/" => "%s/")\n'
                '$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }\n'
                'mimetype.assign = (".html" => "text/html")\n' % (site.www, port, t, site.cgibin))
    return [subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)]


def apache(t, site, port, cgid):
    run = os.path.join(t, "apache")
    os.makedirs(run)
    conf = os.path.join(run, "apache2.conf")
    mpm = "event" if cgid else "prefork"
    cgi = ("LoadModule cgid_module %s/mod_cgid.so\nScriptSock %s/cgid.sock\n" % (MODULES, run) if cgid else
           "LoadModule cgi_module %s/mod_cgi.so\n" % MODULES)
    with open(conf, "w") as f:
        f.write("ServerRoot %s\nListen 127.0.0.1:%d\nServerName localhost\nPidFile %s/httpd.pid\n"
                "DefaultRuntimeDir %s\nMutex file:%s default\nErrorLog %s/error.log\nLogLevel warn\n"
                "LoadModule mpm_%s_module %s/mod_mpm_%s.so\n"
                "LoadModule authz_core_module %s/mod_authz_core.so\nLoadModule alias_module %s/mod_alias.so\n"
                "%sUser www-data\nGroup www-data\nDocumentRoot %s\n"
                "<Directory %s>\n  Require all granted\n</Directory>\n"
                "ScriptAlias /scripts/ %s/\n<Directory %s>\n  Options +ExecCGI\n  Require all granted\n"
                "</Directory>\n"
                % (run, port, run, run, run, run, mpm, MODULES, mpm, MODULES, MODULES, cgi, site.www, site.www,
                   site.cgibin, site.cgibin))
    return [subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)]


def nginx(t, site, port):
    run = os.path.join(t, "nginx")
    sock_dir = os.path.join(t, "fcgi")
    os.makedirs(run)
    os.makedirs(sock_dir)
    www = pwd.getpwnam("www-data")
    os.chown(sock_dir, www.pw_uid, www.pw_gid)
    sock = os.path.join(sock_dir, "fcgiwrap.socket")
    wrap = subprocess.Popen(["/usr/bin/setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                             "/usr/sbin/fcgiwrap", "-c", "1", "-s", "unix:" + sock],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for(lambda: os.path.exists(sock), 10)
    conf = os.path.join(run, "nginx.conf")
    temps = "".join("%s_temp_path %s/%s;\n" % (k, run, k) for k in ("client_body", "fastcgi", "proxy", "uwsgi",
                                                                       "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off;\nuser www-data;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events {}\nhttp {\n  access_log off;\n  %s  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                "    location ~ ^/scripts/([^/]+\\.cgi)$ {\n      include /etc/nginx/fastcgi_params;\n"
                "      fastcgi_param SCRIPT_FILENAME %s/$1;\n      fastcgi_pass unix:%s;\n    }\n  }\n}\n"
                % (run, run, temps, port, site.www, site.cgibin, sock))
    web = subprocess.Popen(["/usr/sbin/nginx", "-p", run, "-c", conf], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    return [web, wrap]


SERVERS = [
    ("lighttpd", "root", lambda t, s, p: lighttpd(t, s, p)),
    ("apache-cgi", "www-data", lambda t, s, p: apache(t, s, p, False)),
    ("apache-cgid", "www-data", lambda t, s, p: apache(t, s, p, True)),
    ("nginx", "www-data", lambda t, s, p: nginx(t, s, p)),
]


def one_server(name, user, start, cgi, base):
    failed_before = len(failures)
    t = os.path.join(base, name)
    os.makedirs(t)
    os.chmod(t, 0o755)
    mail = os.path.join(t, "mail")
    os.makedirs(mail)
    gate = os.path.join(t, "gate-open")
    procs = []
    try:
        smtp, smtp_port = start_script("smtp_capture.py", [mail], os.path.join(t, "smtp.out"))
        procs.append(smtp)
        if not check(smtp_port, name + ": the mail server did not start"):
            return
        proxy, proxy_port = start_script("slow_proxy.py", ["--gate", gate, "--log", os.path.join(t, "proxy.log"),
                                                            str(smtp_port)], os.path.join(t, "proxy.out"))
        procs.append(proxy)
        if not check(proxy_port, name + ": the relay did not start"):
            return
        site = Site(t, cgi, proxy_port, user)
        port = free_port()
        servers = start(t, site, port)
        procs.extend(servers)
        if not check(wait_for(lambda: port_open(port), 15), name + ": the web server does not listen"):
            return
        url = "http://127.0.0.1:%d/scripts/postvane.cgi" % port

        # 1. The whole response while the mail server is held.
        status, text, secs = post(url, "email=v%40example.net&message=first+via+" + name)
        check(status == 200, "%s: status %d (%s)" % (name, status, text[:200]))
        check("sent successfully" in text, name + ": not the success page: " + text[:200])
        mails = os.listdir(mail)
        check(not [m for m in mails if m.endswith(".eml")], name + ": mail delivered before the gate opened")
        check(len(site.queued()) == 1, name + ": the message is not queued: %s" % site.queued())
        check(wait_for(lambda: len(site.delivering()) == 1, 5), name + ": no delivering process in the log")
        pids = site.delivering()
        first = pids[0] if pids else 0
        check(alive(first), name + ": the delivering process is gone before the mail server spoke")
        # The parent logs the child's id right after the fork, maybe before
        # the child has run at all.
        wait_for(lambda: proc_state(first)[1] == first, 5)
        sid = proc_state(first)[1]
        check(sid == first, "%s: the delivering process %d is not a session leader (session %s)" %
              (name, first, sid))
        for fd in (0, 1, 2):
            try:
                target = os.readlink("/proc/%d/fd/%d" % (first, fd))
            except OSError as e:
                target = str(e)
            check(target == "/dev/null", "%s: descriptor %d of the delivering process is %s" % (name, fd, target))

        # 2. The server is free meanwhile.
        status2, text2, _ = post(url, "email=v%40example.net&message=second+via+" + name)
        check(status2 == 200 and "sent successfully" in text2, "%s: second post %d" % (name, status2))
        check(get("http://127.0.0.1:%d/index.html" % port) == 200, name + ": the page was not served meanwhile")
        check(wait_for(lambda: len(site.delivering()) == 2, 5), name + ": no second delivering process")

        # 3. Not killed by the server, not even when it stops.
        time.sleep(3)
        pids = site.delivering()
        check(all(alive(p) for p in pids), name + ": a delivering process ended while held: %s" % pids)
        for p in servers:
            stop(p)
        time.sleep(0.5)
        check(all(alive(p) for p in pids), name + ": the web server's stop ended a delivering process")

        # 4. The mail goes once the server speaks.
        open(gate, "w").close()
        check(wait_for(lambda: len([m for m in os.listdir(mail) if m.endswith(".eml")]) == 2, 30),
              name + ": the mail did not arrive: %s" % os.listdir(mail))
        check(wait_for(lambda: not any(alive(p) for p in pids), 30), name + ": the delivering processes linger")
        check(not site.queued(), name + ": still queued: %s" % site.queued())
        log = site.log_text()
        check(log.count("deliver: sent q") == 2, name + ": the log does not say both were sent:\n" + log[-3000:])
        bodies = "".join(open(os.path.join(mail, m), errors="replace").read() for m in os.listdir(mail)
                         if m.endswith(".eml"))
        check("message: first via " + name in bodies and "message: second via " + name in bodies,
              name + ": the mails are not the posts'")
        if len(failures) == failed_before:
            print("%-12s response in %5.1f ms with the mail server held; delivering processes %s outlived it "
                  "and the server's stop; both mails sent once it spoke" % (name, secs * 1000, pids), flush=True)
    finally:
        for p in reversed(procs):
            stop(p)


def main():
    if os.geteuid() != 0:
        skip("needs root (the web servers switch to www-data)")
    missing = [p for p in NEEDED if not os.path.exists(p)]
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        missing.append("python3-aiosmtpd")
    cgi = os.environ.get("PV_CGI", "")
    if not os.path.exists(cgi):
        missing.append("the built program (PV_CGI=%s)" % cgi)
    if missing:
        skip("missing " + ", ".join(missing))
    base = tempfile.mkdtemp(prefix="pvdetach.")
    os.chmod(base, 0o755)
    try:
        only = sys.argv[1:]
        for name, user, start in SERVERS:
            if not only or name in only:
                one_server(name, user, start, cgi, base)
    finally:
        if not os.environ.get("PV_E2E_KEEP"):
            shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("detach test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
