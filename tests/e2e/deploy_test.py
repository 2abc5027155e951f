#!/usr/bin/python3
"""deploy_test - the README's deployment steps for lighttpd or Apache, run as
written, then the site owner's second day.

    deploy_test.py lighttpd|apache

The shell blocks of the README's "Deploying" section are found by their
marker comments (<!-- deploy: NAME -->, then a fenced block) and run with
bash, in the order a newcomer types them, with these substitutions so that
nothing outside a temporary directory is touched and only loopback ports
are used:

- /etc/lighttpd, /etc/apache2, /var/www and /var/log/postvane move under a
  temporary root, and DOCUMENT_ROOT names the moved /var/www/html for the
  commands (the installer and -check look there for the document root);
- the test mail server's 127.0.0.1:8025 becomes a free loopback port, and
  http://localhost/ the free loopback port the web server listens on;
- "cd build/release" enters a staging directory holding the program under
  test (PV_CGI), since the build is not repeated here;
- apt-get, cmake, a2enmod, a2enconf and "service ... restart" are shell
  functions: apt-get checks that each package it names is installed, cmake
  checks nothing, a2enmod and a2enconf enable the module or snippet in the
  moved /etc/apache2, and the restart is logged; the test then starts the
  web server itself, with a configuration of its own (never the machine's)
  that includes the moved snippet, bound to 127.0.0.1, running CGI
  programs as www-data.

The installer's session shown in the README is checked against what the
installer prints, prompt by prompt and line by line, and its answers are
the ones fed to it. A submission is answered by the success page and a
mail at the loopback aiosmtpd, a second form works, and the
troubleshooting list names the message of a program without settings.
Then the second day: the settings edited as "Mail that arrives" says and
a new build installed again (the settings kept, the new ones beside them,
the program replaced), -check (all well, then a problem found), a purge
while 32 submissions arrive at once (each one's record kept whole, every
old one gone, none lost), and an erase.

Exit status 0 when every check passed, 1 otherwise, 77 (skipped) when not
run as root or a prerequisite is missing, unless PV_E2E_REQUIRE=1.
"""
import fcntl
import json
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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(SOURCE, "README.md")
SERVERS = {"lighttpd": "/usr/sbin/lighttpd", "apache": "/usr/sbin/apache2"}
APACHE_MODULES = "/usr/lib/apache2/modules"
# root's PATH on a fresh Debian machine
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
RECORD_END = "--RECORD-ENDS" + "-" * 40 + "\n"
CONCURRENT = 32

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def skip(why):
    print("deploy test skipped: " + why)
    sys.exit(1 if os.environ.get("PV_E2E_REQUIRE") == "1" else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(port, proc, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if port_open(port) or proc.poll() is not None:
            break
        time.sleep(0.1)
    return port_open(port)


def blocks(text):
    """The fenced block after each <!-- deploy: NAME --> marker, by name."""
    found = {}
    for m in re.finditer(r"<!-- deploy: ([a-z-]+) -->\n```[a-z]*\n(.*?)^```$", text, re.S | re.M):
        found[m.group(1)] = m.group(2)
    return found


def http(url, data=None):
    """(status, body) of a GET (or a POST of data); status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, data=data, timeout=30) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def records(path):
    """The records of a record file, each as its text up to its closing line."""
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        text = f.read()
    return [r for r in text.split(RECORD_END) if r.strip()]


def append_locked(path, text):
    """text appended under the record file's lock, to the file the name
    leads to once the lock is had (a purge renames a new one over it)."""
    for _ in range(50):
        with open(path, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            if os.fstat(f.fileno()).st_ino != os.stat(path).st_ino:
                continue
            f.write(text)
            return True
    return False


# The stand-ins for what a test must not do for real. Each logs what it was
# asked in $PV_DEPLOY_LOG, where the test reads it.
PRELUDE = r"""
set -e
apt-get() {
  echo "apt-get $*" >>"$PV_DEPLOY_LOG"
  [ "$1" = update ] && return 0
  [ "$1" = install ] || { echo "unexpected: apt-get $*" >&2; return 1; }
  shift
  local p
  for p in "$@"; do
    case "$p" in -*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      { echo "apt-get: package $p is not installed here" >&2; return 1; }
  done
}
cmake() { echo "cmake $*" >>"$PV_DEPLOY_LOG"; }
service() {
  echo "service $*" >>"$PV_DEPLOY_LOG"
  case "$*" in "lighttpd restart" | "apache2 restart") ;; *) echo "unexpected: service $*" >&2; return 1 ;; esac
}
a2enmod() {
  echo "a2enmod $*" >>"$PV_DEPLOY_LOG"
  local m
  for m in "$@"; do
    [ -f "$PV_APACHE_MODULES/mod_$m.so" ] || { echo "a2enmod: no module $m" >&2; return 1; }
    echo "LoadModule ${m}_module $PV_APACHE_MODULES/mod_$m.so" >"$PV_APACHE_ETC/mods-enabled/$m.load"
  done
}
a2enconf() {
  echo "a2enconf $*" >>"$PV_DEPLOY_LOG"
  [ -f "$PV_APACHE_ETC/conf-available/$1.conf" ] || { echo "a2enconf: no $1.conf" >&2; return 1; }
  ln -sf "../conf-available/$1.conf" "$PV_APACHE_ETC/conf-enabled/$1.conf"
}
"""


def lighttpd_conf(root, port):
    """A configuration of the test's own: Debian's layout moved under root,
    the README's snippet included from the moved conf-enabled."""
    return "\n".join([
        'server.modules = ("mod_indexfile", "mod_access", "mod_alias")',
        'server.document-root = "%s/var/www/html"' % root,
        'server.errorlog = "%s/var/log/lighttpd/error.log"' % root,
        'server.username = "www-data"',
        'server.groupname = "www-data"',
        'server.bind = "127.0.0.1"',
        "server.port = %d" % port,
        'index-file.names = ("index.html")',
        'mimetype.assign = (".html" => "text/html", ".htm" => "text/html")',
        'include "%s/etc/lighttpd/conf-enabled/*.conf"' % root,
        "",
    ])


def apache_conf(root, port):
    """The same for Apache: the event MPM, the modules a site needs, the
    modules a2enmod enabled and the snippets a2enconf enabled."""
    mods = ["mpm_event", "authz_core", "alias", "mime", "dir"]
    lines = ['ServerRoot "%s/etc/apache2"' % root, "ServerName 127.0.0.1", "Listen 127.0.0.1:%d" % port,
             "PidFile %s/run/apache2/apache2.pid" % root, "DefaultRuntimeDir %s/run/apache2" % root,
             "Mutex file:%s/run/apache2 default" % root]
    lines += ["LoadModule %s_module %s/mod_%s.so" % (m, APACHE_MODULES, m) for m in mods]
    lines += ["IncludeOptional mods-enabled/*.load", "User www-data", "Group www-data",
              "ErrorLog %s/var/log/apache2/error.log" % root, "LogLevel warn",
              'DocumentRoot "%s/var/www/html"' % root,
              "<Directory />", "    AllowOverride None", "    Require all denied", "</Directory>",
              '<Directory "%s/var/www/html">' % root, "    Require all granted", "</Directory>",
              "TypesConfig /dev/null", "AddType text/html .html .htm",
              "<IfModule cgid_module>", "    ScriptSock %s/run/apache2/cgisock" % root, "</IfModule>",
              "IncludeOptional conf-enabled/*.conf", ""]
    return "\n".join(lines)


def main(server):
    if os.geteuid() != 0:
        skip("needs root (the installer gives files to www-data, the web server drops to it)")
    cgi = os.environ.get("PV_CGI", "")
    needs = [(cgi, "PV_CGI (the built postvane.cgi)"), (SERVERS[server], server), ("/usr/bin/curl", "curl")]
    if server == "apache":
        needs.append((APACHE_MODULES + "/mod_cgid.so", "apache2's mod_cgid"))
    for path, what in needs:
        if not path or not os.path.exists(path):
            skip(what + " not found")
    try:
        import aiosmtpd  # noqa: F401  (Debian python3-aiosmtpd)
    except ImportError:
        skip("python3-aiosmtpd not installed")
    try:
        import pwd
        pw = pwd.getpwnam("www-data")
        www_data = (pw.pw_uid, pw.pw_gid)
    except KeyError:
        skip("no user www-data")

    with open(README) as f:
        readme = f.read()
    found = blocks(readme)
    block = {"lighttpd": "lighttpd", "apache": "apache"}[server]
    needed = ["build", "directories", "smtp", "install", "session", block, "try", "second-form", "check"]
    missing = [n for n in needed if n not in found]
    if missing:
        print("README: no deploy block " + ", ".join(missing))
        return 1

    root = tempfile.mkdtemp(prefix="pvdeploy.")
    os.chmod(root, 0o755)  # the web server and the program run as www-data
    smtp_port, web_port = free_port(), free_port()
    stage = os.path.join(root, "stage")
    os.mkdir(stage)
    shutil.copy(cgi, os.path.join(stage, "postvane.cgi"))
    os.chmod(os.path.join(stage, "postvane.cgi"), 0o755)
    for d in ("etc/lighttpd/conf-enabled", "etc/apache2/conf-available", "etc/apache2/conf-enabled",
              "etc/apache2/mods-enabled", "var/log/lighttpd", "var/log/apache2", "run/apache2", "home"):
        os.makedirs(os.path.join(root, d))
    os.chown(os.path.join(root, "var/log/lighttpd"), *www_data)

    subs = [("/etc/lighttpd/", root + "/etc/lighttpd/"), ("/etc/apache2/", root + "/etc/apache2/"),
            ("/var/www", root + "/var/www"), ("/var/log/postvane", root + "/var/log/postvane"),
            ("127.0.0.1:8025", "127.0.0.1:%d" % smtp_port),
            ("http://localhost/", "http://127.0.0.1:%d/" % web_port),
            ("cd build/release", "cd " + stage)]

    def moved(text, urls=True):
        for a, b in subs:
            if urls or not a.startswith("http"):
                text = text.replace(a, b)
        return text

    log = os.path.join(root, "commands.log")
    env = {"PATH": PATH, "HOME": os.path.join(root, "home"), "LANG": "C.UTF-8", "PV_DEPLOY_LOG": log,
           "PV_APACHE_ETC": root + "/etc/apache2", "PV_APACHE_MODULES": APACHE_MODULES,
           "DOCUMENT_ROOT": root + "/var/www/html"}

    def sh(name, script=None, want=0, **kw):
        """Runs a README block (or a line of one) with bash; its result."""
        script = moved(found[name] if script is None else script)
        r = subprocess.run(["bash", "-c", PRELUDE + script], cwd=SOURCE, env=env,
                           capture_output=True, text=True, timeout=120, **kw)
        check(r.returncode == want, "block %s: exit status %d, not %d\n%s%s" % (name, r.returncode, want,
                                                                               r.stdout, r.stderr))
        return r

    smtp = web = None
    scripts = root + "/var/www/scripts"
    work = root + "/var/log/postvane"
    rec = work + "/postvane.rec"
    base = "http://127.0.0.1:%d" % web_port
    try:
        # 1. Build: the packages exist here, the preset is one of ours.
        sh("build")
        with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
            presets = json.load(f)
        check(any(p["name"] == "release" for p in presets["configurePresets"]),
              "the README builds with preset release, which CMakePresets.json lacks")

        # 2. The directories.
        sh("directories")
        forms = root + "/var/www/html/forms"
        check(os.stat(forms).st_uid == www_data[0], "the web directory is not www-data's")

        # 3. The test mail server: everything before its last line, then the
        # server itself in the background (unbuffered, so that its prints
        # reach the file at once).
        lines = found["smtp"].strip().split("\n")
        sh("smtp", "\n".join(lines[:-1]))
        smtp_out = open(os.path.join(root, "smtp.out"), "w")
        smtp = subprocess.Popen(["bash", "-c", "exec " + moved(lines[-1])], cwd=root,
                                env=dict(env, PYTHONUNBUFFERED="1"), stdout=smtp_out,
                                stderr=subprocess.STDOUT)
        if not check(wait_port(smtp_port, smtp), "the test mail server did not start"):
            return 1

        def mails():
            with open(os.path.join(root, "smtp.out"), errors="replace") as f:
                return f.read().count("---------- MESSAGE FOLLOWS ----------")

        def wait_mails(n):
            for _ in range(300):
                if mails() >= n:
                    break
                time.sleep(0.1)
            return mails()

        # 4. The installer, given the session's answers; what it prints is
        # the session, prompt by prompt. The prompts show the installer's
        # own defaults, which no substitution moves: where the session takes
        # a default that is one of the moved paths (Enter at the work
        # directory), the moved path is typed instead. The Try line names
        # the form on this machine, as the README shows it.
        session = found["session"].rstrip("\n").split("\n")
        prompt = re.compile(r"^(.*? \[([^\]]*)\]) ?(.*)$")
        asked, answers = [], []
        for line in session[:9]:
            m = prompt.match(line)
            if not check(m is not None, "session line is not a prompt: " + line):
                return 1
            asked.append(m.group(1) + " ")
            answer = moved(m.group(3))
            if answer == "" and moved(m.group(2)) != m.group(2):
                answer = moved(m.group(2))
            answers.append(answer)
        typed = "\n".join(answers) + "\n"
        r = sh("install", input=typed)
        want = "".join(asked) + moved("\n".join(session[9:]), urls=False) + "\n"
        check(r.stdout == want, "the installer's output differs from the README's session:\n"
              "--- README\n%s--- installer\n%s" % (want, r.stdout))

        # 5. The web server: the snippet in its place, then the restart,
        # here the server started with the test's configuration.
        sh(block)
        with open(log) as f:
            check("service %s restart\n" % ("lighttpd" if server == "lighttpd" else "apache2") in f.read(),
                  "the %s block does not restart it" % server)
        if server == "lighttpd":
            conf_path = os.path.join(root, "etc/lighttpd/lighttpd.conf")
            conf, cmd, errlog = lighttpd_conf(root, web_port), [SERVERS[server], "-D", "-f", conf_path], \
                "var/log/lighttpd/error.log"
        else:
            conf_path = os.path.join(root, "etc/apache2/apache2.conf")
            conf, cmd, errlog = apache_conf(root, web_port), [SERVERS[server], "-f", conf_path, "-DFOREGROUND"], \
                "var/log/apache2/error.log"
        with open(conf_path, "w") as f:
            f.write(conf)
        server_out = os.path.join(root, "server.out")
        web = subprocess.Popen(cmd, cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=open(server_out, "w"))
        if not check(wait_port(web_port, web), "%s did not start:\n%s" % (server, open(server_out).read())):
            return 1

        status, body = http(base + "/forms/postvane.htm")
        check(status == 200 and 'action="/scripts/postvane.cgi"' in body,
              "the sample form is not served: %d %s" % (status, body[:200]))
        status, body = http(base + "/scripts/postvane.ini")
        check(status != 200 and "host " not in body,
              "the settings file is served to visitors: %d %s" % (status, body[:200]))

        # 6. The submission: the success page, the log, the record, the mail.
        r = sh("try")
        check("Your request has been sent successfully" in r.stdout, "no success page:\n" + r.stdout)
        check("message: Hello" in r.stdout, "the record file is not shown:\n" + r.stdout)
        with open(os.path.join(root, "smtp.out"), errors="replace") as f:
            shown = f.read()
        check(wait_mails(1) == 1, "no mail at the test server:\n" + shown)
        with open(os.path.join(root, "smtp.out"), errors="replace") as f:
            shown = f.read()
        check("Message: Hello" in shown and "owner@example.org" in shown,
              "the mail at the test server is not the installed template's:\n" + shown)

        # A second form beside the first.
        r = sh("second-form")
        check("Your request has been sent successfully" in r.stdout, "second form: no success page:\n" + r.stdout)
        contact = work + "/contact.rec"
        check(os.path.exists(contact) and "Second form" in open(contact).read(), "second form: no record in " + contact)
        check(wait_mails(2) == 2, "second form: no mail at the test server")

        # The troubleshooting list's message for a program without its
        # settings file is the one such a program shows.
        shutil.copy2(scripts + "/postvane.cgi", scripts + "/nosettings.cgi")
        os.chown(scripts + "/nosettings.cgi", *www_data)
        status, body = http(base + "/scripts/nosettings.cgi")
        m = re.search(r"The form could not be sent; please try again later\.", body)
        check(m is not None, "no visitor text from a program without settings: " + body[:300])
        check("nosettings.ini" not in body, "the page names the settings file: " + body[:300])
        if m:
            check('"%s' % m.group(0) in readme.replace("\n  ", " "),
                  "the README's troubleshooting list does not name \"%s\"" % m.group(0))
        os.unlink(scripts + "/nosettings.cgi")

        # The second day. The settings edited as "Mail that arrives" says,
        # then a new build installed with the same answers: the edit stays,
        # the new settings go beside it, the program is replaced.
        ini = scripts + "/postvane.ini"
        with open(ini, "a") as f:
            f.write("sender form@example.org\nhelo mail.example.org\n")
        edited = open(ini).read()
        with open(os.path.join(stage, "postvane.cgi"), "ab") as f:
            f.write(b"\0" * 64)  # a "new build": the same program with different bytes
        r = sh("install", input=typed)
        check("Kept %s as it was; the new one is %s.new\n" % (ini, ini) in r.stdout,
              "the reinstall does not say it kept the settings:\n" + r.stdout)
        check("Kept %s/postvane.htm (unchanged)\n" % forms in r.stdout, "the unchanged form is not said:\n" + r.stdout)
        check(open(ini).read() == edited, "the reinstall changed the edited settings")
        check(os.path.exists(ini + ".new") and "sender form@example.org" not in open(ini + ".new").read(),
              "no postvane.ini.new, or one with the owner's edit")
        check(open(scripts + "/postvane.cgi", "rb").read() == open(os.path.join(stage, "postvane.cgi"), "rb").read(),
              "the reinstall did not replace the program")
        r = sh("try")
        check("Your request has been sent successfully" in r.stdout, "after the reinstall: no success page")
        check(wait_mails(3) == 3, "after the reinstall: no mail")

        # -check: all is well; then a record file root took over is found.
        r = sh("check")
        check(r.stdout.endswith("All is well.\n") and "FAIL" not in r.stdout, "-check found problems:\n" + r.stdout)
        check("mail 127.0.0.1:%d QUIT: 221" % smtp_port in r.stdout, "-check did not reach the mail server:\n" +
              r.stdout)
        time.sleep(1)
        check(mails() == 3, "-check sent a message")
        os.chown(rec, 0, 0)
        os.chmod(rec, 0o644)
        r = sh("check", want=1)
        check("FAIL  record file %s: www-data can't write it (Permission denied)\n" % rec in r.stdout,
              "-check did not find the record file root took over:\n" + r.stdout)
        os.chown(rec, *www_data)

        # A purge while 32 submissions arrive at once: an old record is put
        # in before each purge, so that every purge rewrites the file.
        now = int(time.time())

        def old(tag):
            return "x-time: %d Thu Dec 18 18:34:53 2025\nemail: old@example.org\nname: %s\n%s" % (
                now - 100 * 86400, tag, RECORD_END)

        for i in range(20):
            append_locked(rec, old("old-seed-%d" % i))
        before = [r for r in records(rec) if "old@example.org" not in r]
        results = [None] * CONCURRENT
        purges = []
        done = threading.Event()

        def post(n):
            data = urllib.parse.urlencode({"email": "visitor%d@example.org" % n, "name": "Visitor %d" % n,
                                           "message": "purge test %d\nline two" % n}).encode()
            results[n] = http(base + "/scripts/postvane.cgi", data)

        def purge_loop():
            for i in range(40):
                append_locked(rec, old("old-%d" % i))
                p = subprocess.run([scripts + "/postvane.cgi", "-purge", "30d"], cwd=scripts, env=env,
                                   capture_output=True, text=True, timeout=60)
                purges.append(p.returncode)
                if done.is_set() and i >= 5:
                    break

        purger = threading.Thread(target=purge_loop)
        purger.start()
        threads = [threading.Thread(target=post, args=(n,)) for n in range(CONCURRENT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        done.set()
        purger.join(120)
        p = subprocess.run([scripts + "/postvane.cgi", "-purge", "30d"], cwd=scripts, env=env,
                           capture_output=True, text=True, timeout=60)
        purges.append(p.returncode)
        check(all(c == 0 for c in purges), "purges that failed: %s" % purges)
        check(all(r is not None and r[0] == 200 for r in results),
              "submissions not answered 200: %s" % [r[0] if r else None for r in results])
        after = records(rec)
        check(not [r for r in after if "old@example.org" in r], "old records were not purged")
        check(after[:len(before)] == before, "records from before the purge were changed")
        for n in range(CONCURRENT):
            want = ("email: visitor%d@example.org\nmessage: --MULTI-LINE-FIELD--\r\npurge test %d\r\nline two\r\n"
                    "--EOR--\nname: Visitor %d\n" % (n, n, n))
            mine = [r for r in after if "email: visitor%d@example.org\n" % n in r]
            check(len(mine) == 1 and mine[0].endswith(want),
                  "submission %d: %d records, %s" % (n, len(mine), mine[:1]))
        check(len(after) == len(before) + CONCURRENT, "%d records after the purge, not %d" % (
            len(after), len(before) + CONCURRENT))
        check(os.stat(rec).st_uid == www_data[0], "the purged record file is not www-data's")

        # The erase of one visitor: the domain in any letter case.
        p = subprocess.run([scripts + "/postvane.cgi", "-erase", "visitor7@EXAMPLE.org"], cwd=scripts, env=env,
                           capture_output=True, text=True, timeout=60)
        check(p.returncode == 0 and p.stdout.endswith("erase: 1 in all\n"), "-erase: %d\n%s%s" % (
            p.returncode, p.stdout, p.stderr))
        left = records(rec)
        check(not [r for r in left if "visitor7@" in r] and len(left) == len(after) - 1,
              "-erase did not take out exactly the visitor's record")
        status, body = http(base + "/scripts/postvane.cgi", b"email=late%40example.org&message=after+the+erase")
        check(status == 200 and len(records(rec)) == len(left) + 1, "the site does not take submissions after it all")
    finally:
        stop(web)
        stop(smtp)
        if failures:
            for name in ("server.out", "var/log/lighttpd/error.log", "var/log/apache2/error.log",
                         "var/log/postvane/postvane.log", "smtp.out", "commands.log"):
                p = os.path.join(root, name)
                if os.path.exists(p):
                    print("--- %s\n%s" % (name, open(p, errors="replace").read()[-3000:]))
        shutil.rmtree(root, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("README deployment for %s and the second day: all steps worked" % server)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in SERVERS:
        print("usage: deploy_test.py lighttpd|apache", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
