#!/usr/bin/python3
"""deploy_test - the README's deployment steps for lighttpd, run as written.

The shell blocks of the README's "Deploying" section are found by their
marker comments (<!-- deploy: NAME -->, then a fenced block) and run with
bash, in the order a newcomer types them, with these substitutions so that
nothing outside a temporary directory is touched and only loopback ports
are used:

- /etc/lighttpd, /var/www and /var/log/postvane move under a temporary root;
- the test mail server's 127.0.0.1:8025 becomes a free loopback port, and
  http://localhost/ the free loopback port lighttpd listens on;
- "cd build/release" enters a staging directory holding the program under
  test (PV_CGI), since the build is not repeated here;
- apt-get, cmake and "service lighttpd restart" are shell functions: apt-get
  checks that each package it names is installed, cmake checks that the
  preset exists, and the restart starts lighttpd with Debian's own
  /etc/lighttpd/lighttpd.conf, its paths moved the same way, bound to
  127.0.0.1.

The installer's session shown in the README is checked against what the
installer prints, prompt by prompt and line by line, and its answers are
the ones fed to it. The run ends with a submission answered by the success
page and a mail at the loopback aiosmtpd, a second form, and the message
the troubleshooting list names for a missing settings file.

Exit status 0 when every check passed, 1 otherwise, 77 (skipped) when not
run as root or a prerequisite is missing, unless PV_E2E_REQUIRE=1.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(SOURCE, "README.md")
LIGHTTPD = "/usr/sbin/lighttpd"
DEBIAN_CONF = "/etc/lighttpd/lighttpd.conf"
# root's PATH on a fresh Debian machine
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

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


def blocks(text):
    """The fenced block after each <!-- deploy: NAME --> marker, by name."""
    found = {}
    for m in re.finditer(r"<!-- deploy: ([a-z-]+) -->\n```[a-z]*\n(.*?)^```$", text, re.S | re.M):
        found[m.group(1)] = m.group(2)
    return found


def http(url):
    """(status, body) of a GET; status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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
  [ "$*" = "lighttpd restart" ] || { echo "unexpected: service $*" >&2; return 1; }
}
"""


def main():
    if os.geteuid() != 0:
        skip("needs root (the installer gives files to www-data, lighttpd drops to it)")
    cgi = os.environ.get("PV_CGI", "")
    for path, what in ((cgi, "PV_CGI (the built postvane.cgi)"), (LIGHTTPD, "lighttpd"),
                       (DEBIAN_CONF, "Debian's lighttpd configuration"),
                       ("/usr/bin/curl", "curl")):
        if not path or not os.path.exists(path):
            skip(what + " not found")
    try:
        import aiosmtpd  # noqa: F401  (Debian python3-aiosmtpd)
    except ImportError:
        skip("python3-aiosmtpd not installed")

    with open(README) as f:
        readme = f.read()
    found = blocks(readme)
    needed = ["build", "directories", "smtp", "install", "session", "lighttpd", "try", "second-form"]
    missing = [n for n in needed if n not in found]
    if missing:
        print("README: no deploy block " + ", ".join(missing))
        return 1

    root = tempfile.mkdtemp(prefix="pvdeploy.")
    os.chmod(root, 0o755)  # lighttpd and the program run as www-data
    smtp_port, web_port = free_port(), free_port()
    stage = os.path.join(root, "stage")
    os.mkdir(stage)
    shutil.copy(cgi, os.path.join(stage, "postvane.cgi"))
    os.chmod(os.path.join(stage, "postvane.cgi"), 0o755)
    for d in ("etc/lighttpd/conf-enabled", "var/log/lighttpd", "var/cache/lighttpd/uploads", "home"):
        os.makedirs(os.path.join(root, d))
    www_data = (33, 33)
    try:
        import pwd
        pw = pwd.getpwnam("www-data")
        www_data = (pw.pw_uid, pw.pw_gid)
    except KeyError:
        skip("no user www-data")
    os.chown(os.path.join(root, "var/log/lighttpd"), *www_data)

    subs = [("/etc/lighttpd/", root + "/etc/lighttpd/"), ("/var/www", root + "/var/www"),
            ("/var/log/postvane", root + "/var/log/postvane"),
            ("127.0.0.1:8025", "127.0.0.1:%d" % smtp_port),
            ("http://localhost/", "http://127.0.0.1:%d/" % web_port),
            ("cd build/release", "cd " + stage)]

    def moved(text):
        for a, b in subs:
            text = text.replace(a, b)
        return text

    log = os.path.join(root, "commands.log")
    env = {"PATH": PATH, "HOME": os.path.join(root, "home"), "LANG": "C.UTF-8",
           "PV_DEPLOY_LOG": log}

    def sh(name, script=None, **kw):
        """Runs a README block (or a line of one) with bash; its result."""
        script = moved(found[name] if script is None else script)
        r = subprocess.run(["bash", "-c", PRELUDE + script], cwd=SOURCE, env=env,
                           capture_output=True, text=True, timeout=60, **kw)
        check(r.returncode == 0, "block %s: exit status %d\n%s%s" % (name, r.returncode, r.stdout, r.stderr))
        return r

    smtp = web = None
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
        for _ in range(100):
            if port_open(smtp_port) or smtp.poll() is not None:
                break
            time.sleep(0.1)
        if not check(port_open(smtp_port), "the test mail server did not start"):
            return 1

        # 4. The installer, given the session's answers; what it prints is
        # the session, prompt by prompt. The prompts show the installer's
        # own defaults, which no substitution moves: where the session takes
        # a default that is one of the moved paths (Enter at the work
        # directory), the moved path is typed instead.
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
        r = sh("install", input="\n".join(answers) + "\n")
        want = "".join(asked) + moved("\n".join(session[9:])) + "\n"
        check(r.stdout == want, "the installer's output differs from the README's session:\n"
              "--- README\n%s--- installer\n%s" % (want, r.stdout))

        # 5. lighttpd: the snippet in its conf-enabled file, then the
        # restart, here lighttpd started with Debian's configuration moved.
        sh("lighttpd")
        with open(log) as f:
            check("service lighttpd restart\n" in f.read(), "the lighttpd block does not restart it")
        with open(DEBIAN_CONF) as f:
            conf = f.read()
        # All interfaces through IPv6 is not for a test; the pid file is not needed under -D.
        conf = re.sub(r'^include_shell "/usr/share/lighttpd/use-ipv6.pl.*$', "", conf, flags=re.M)
        conf = re.sub(r"^server.pid-file.*$", "", conf, flags=re.M)
        conf = re.sub(r"^server.port\s*=.*$", "server.port = %d" % web_port, conf, flags=re.M)
        for a in ("/etc/lighttpd/", "/var/www/", "/var/log/lighttpd/", "/var/cache/lighttpd/"):
            conf = conf.replace('"' + a, '"' + root + a)
        conf += '\nserver.bind = "127.0.0.1"\n'
        conf_path = os.path.join(root, "etc/lighttpd/lighttpd.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        web = subprocess.Popen([LIGHTTPD, "-D", "-f", conf_path], cwd=root, env=env,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "lighttpd.out"), "w"))
        for _ in range(100):
            if port_open(web_port) or web.poll() is not None:
                break
            time.sleep(0.1)
        if not check(port_open(web_port), "lighttpd did not start:\n" +
                     open(os.path.join(root, "lighttpd.out")).read()):
            return 1
        base = "http://127.0.0.1:%d" % web_port

        status, body = http(base + "/forms/postvane.htm")
        check(status == 200 and 'action="/scripts/postvane.cgi"' in body,
              "the sample form is not served: %d %s" % (status, body[:200]))
        status, body = http(base + "/scripts/postvane.ini")
        check(status == 403 and "host " not in body,
              "the settings file is served to visitors: %d %s" % (status, body[:200]))

        # 6. The submission: the success page, the log, the record, the mail.
        r = sh("try")
        check("Your request has been sent successfully" in r.stdout, "no success page:\n" + r.stdout)
        check("message: Hello" in r.stdout, "the record file is not shown:\n" + r.stdout)

        def mails():
            with open(os.path.join(root, "smtp.out"), errors="replace") as f:
                return f.read().count("---------- MESSAGE FOLLOWS ----------")

        for _ in range(100):
            if mails() >= 1:
                break
            time.sleep(0.1)
        with open(os.path.join(root, "smtp.out"), errors="replace") as f:
            shown = f.read()
        check(mails() == 1 and "Message: Hello" in shown and "owner@example.org" in shown,
              "no mail at the test server:\n" + shown)

        # A second form beside the first.
        r = sh("second-form")
        check("Your request has been sent successfully" in r.stdout, "second form: no success page:\n" + r.stdout)
        rec = root + "/var/log/postvane/contact.rec"
        check(os.path.exists(rec) and "Second form" in open(rec).read(), "second form: no record in " + rec)
        for _ in range(100):
            if mails() >= 2:
                break
            time.sleep(0.1)
        check(mails() == 2, "second form: no mail at the test server")

        # The troubleshooting list's message for a program without its
        # settings file is the one such a program shows.
        scripts = root + "/var/www/scripts"
        shutil.copy2(scripts + "/postvane.cgi", scripts + "/nosettings.cgi")
        os.chown(scripts + "/nosettings.cgi", *www_data)
        status, body = http(base + "/scripts/nosettings.cgi")
        m = re.search(r"The form could not be sent; please try again later\.", body)
        check(m is not None, "no visitor text from a program without settings: " + body[:300])
        check("nosettings.ini" not in body, "the page names the settings file: " + body[:300])
        if m:
            check('"%s' % m.group(0) in readme.replace("\n  ", " "),
                  "the README's troubleshooting list does not name \"%s\"" % m.group(0))
    finally:
        stop(web)
        stop(smtp)
        if failures:
            for name in ("lighttpd.out", "var/log/lighttpd/error.log", "var/log/postvane/postvane.log",
                         "smtp.out", "commands.log"):
                p = os.path.join(root, name)
                if os.path.exists(p):
                    print("--- %s\n%s" % (name, open(p, errors="replace").read()[-3000:]))
        shutil.rmtree(root, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("README deployment for lighttpd: all steps worked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
