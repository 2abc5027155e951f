#!/usr/bin/env bash
# Postvane on this machine, as a visitor meets it: builds the program,
# installs it with its own installer into a local site tree, publishes it
# with lighttpd on http://127.0.0.1:7080/ (the cgi-bin directory as
# /scripts/ through mod_cgi, the web directory as the document root), and
# runs a local SMTP server on a loopback port that prints every message it
# receives. Ctrl-C stops both servers (by process id); the site tree, with
# its record file and log, is left for a look.
#
# Missing Debian packages are installed when run as root; otherwise the
# script names them and stops. The site tree is /tmp/postvane-demo (for
# root) or /tmp/postvane-demo-USER; POSTVANE_DEMO_DIR chooses another.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

WEB_PORT=7080
PACKAGES=(cmake ninja-build g++ libssl-dev lighttpd python3-aiosmtpd)
PYTHON=/usr/bin/python3 # Debian's, which has aiosmtpd

say() { printf '%s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# --- packages -------------------------------------------------------------
. scripts/lib/apt.sh
PV_APT_FOR="The demo" pv_apt_install "${PACKAGES[@]}" || exit 1

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_busy "$WEB_PORT" && die "port $WEB_PORT on 127.0.0.1 is in use; stop what listens there first"

# --- build ----------------------------------------------------------------
say "Building (cmake --preset release) ..."
cmake --preset release >/dev/null
cmake --build --preset release
cgi="$repo/build/release/postvane.cgi"
[ -x "$cgi" ] || die "the build gave no $cgi"

# --- site tree ------------------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  site=${POSTVANE_DEMO_DIR:-/tmp/postvane-demo}
  # As root, lighttpd and the CGI program run as www-data; the installer
  # gives everything it creates the owner of the web directory.
  # The installer refuses a web directory of root's: nobody stands in
  # where there is no www-data.
  web_user=www-data
  id -u "$web_user" >/dev/null 2>&1 || web_user=nobody
else
  site=${POSTVANE_DEMO_DIR:-/tmp/postvane-demo-$(id -un)}
  web_user=
fi
www="$site/www" cgibin="$site/cgi-bin" work="$site/work" srv="$site/servers"
mkdir -p "$www" "$cgibin" "$srv"
chmod 755 "$site" "$www" "$cgibin" "$srv"
# lighttpd opens its logs after taking the web user's identity.
[ -z "$web_user" ] || chown "$web_user:" "$www" "$srv"

smtp_port=7025
if port_busy "$smtp_port"; then
  smtp_port=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi

# The installer's nine answers: SMTP server, recipient, copy recipient,
# bounce address, fields to store and required fields (defaults), work
# directory, cgi-bin directory, web directory. It copies ./postvane.cgi,
# so it runs in the build directory. Its exit status is 0 only when every
# file was written, copied and given away.
say "Installing into $site (postvane.cgi -install) ..."
printf '%s\n' "127.0.0.1:$smtp_port" owner@example.test "" bounce@example.test "" "" \
  "$work" "$cgibin" "$www" | (cd "$repo/build/release" && ./postvane.cgi -install) >"$srv/install.out" 2>&1 ||
  { cat "$srv/install.out" >&2; die "the installer did not set up the site"; }
# The installer set sender (the recipient's own address, so that DMARC
# checks of the From domain pass and Reply-To carries the visitor's), the
# subject and the mail template; the demo keeps them as they are.
# The modern example form beside the installed sample, with every spam
# defence on: it posts to a second copy of the program, contact.cgi, whose
# settings contact.ini are postvane.ini plus the defence (so the plain sample
# form, which carries no honeypot or challenge, still works). With
# JavaScript on it solves the program's proof-of-work challenge (with the
# altcha widget when the end-to-end tests' npm packages are there, else
# with its own few lines) and shows the answer in place (JSON).
cp -p "$cgibin/postvane.cgi" "$cgibin/contact.cgi"
cp -p "$cgibin/postvane.ini" "$cgibin/contact.ini"
cat >>"$cgibin/contact.ini" <<EOF
honeypot website
origins http://127.0.0.1:$WEB_PORT
rate_limit 20/600
rate_limit_total 200/3600
challenge yes
EOF
sed 's|action="/scripts/postvane.cgi"|action="/scripts/contact.cgi"|' "$repo/examples/contact.html" >"$www/contact.html"
web_files=("$www/contact.html")
widget="$repo/tests/e2e/node_modules/altcha/dist/altcha.js"
if [ -f "$widget" ]; then
  cp "$widget" "$www/altcha.js"
  web_files+=("$www/altcha.js")
fi
chmod 644 "${web_files[@]}"
[ -z "$web_user" ] || chown "$web_user:" "${web_files[@]}"

# --- servers --------------------------------------------------------------
user_conf=
[ -z "$web_user" ] || user_conf="server.username = \"$web_user\"
server.groupname = \"$(id -gn "$web_user")\""
cat >"$srv/lighttpd.conf" <<EOF
server.modules = ("mod_access", "mod_alias", "mod_cgi", "mod_accesslog")
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $WEB_PORT
server.errorlog = "$srv/lighttpd-error.log"
accesslog.filename = "$srv/lighttpd-access.log"
$user_conf
# mod_cgi runs a script in its own directory: postvane.cgi finds
# postvane.ini beside it. Only the programs are published, not the settings.
alias.url = ("/scripts/" => "$cgibin/")
\$HTTP["url"] =~ "^/scripts/" {
  cgi.assign = (".cgi" => "")
  \$HTTP["url"] !~ "\\.cgi\$" { url.access-deny = ("") }
}
mimetype.assign = (".htm" => "text/html", ".html" => "text/html", ".js" => "text/javascript")
EOF

# The mail server: aiosmtpd, printing the envelope and the text of every
# message it is given.
cat >"$srv/smtp_show.py" <<'EOF'
import asyncio
import email
import email.policy
import sys

from aiosmtpd.smtp import SMTP


class Show:
    async def handle_DATA(self, server, session, envelope):
        rcpts = ", ".join("<%s>" % r for r in envelope.rcpt_tos)
        text = envelope.original_content or envelope.content
        print("\n==== mail from <%s> to %s ====" % (envelope.mail_from, rcpts))
        print(text.decode("utf-8", "replace").replace("\r\n", "\n"), end="")
        # Names, subject and text as a mail reader decodes them.
        msg = email.message_from_bytes(text, policy=email.policy.default)
        print("---- as a mail reader shows it ----")
        for field in ("From", "Reply-To", "Subject"):
            if msg[field] is not None:
                print("%s: %s" % (field, msg[field]))
        print(msg.get_content().replace("\r\n", "\n"), end="")
        print("==== end of mail ====", flush=True)
        return "250 OK"


loop = asyncio.new_event_loop()
loop.run_until_complete(loop.create_server(
    lambda: SMTP(Show(), hostname="postvane-demo-smtp"), "127.0.0.1", int(sys.argv[1])))
print("SMTP server listening on 127.0.0.1:%s" % sys.argv[1], flush=True)
loop.run_forever()
EOF

pids=()
stop_all() {
  trap - INT TERM EXIT
  say ""
  say "Stopping ..."
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  say "Stopped. The site stays in $site (record $work/postvane.rec, log $work/postvane.log)."
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "$web_user" ] && command -v setpriv >/dev/null; then
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$PYTHON" -u "$srv/smtp_show.py" "$smtp_port" &
else
  "$PYTHON" -u "$srv/smtp_show.py" "$smtp_port" &
fi
pids+=($!)
/usr/sbin/lighttpd -D -f "$srv/lighttpd.conf" &
pids+=($!)

for _ in $(seq 100); do
  port_busy "$WEB_PORT" && port_busy "$smtp_port" && break
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || die "a server failed to start (see $srv)"; done
  sleep 0.1
done
port_busy "$WEB_PORT" && port_busy "$smtp_port" || die "the servers did not come up within 10 s (see $srv)"

cat <<EOF

Postvane is running.
  Open the sample form:  http://127.0.0.1:$WEB_PORT/postvane.htm
  The example form:      http://127.0.0.1:$WEB_PORT/contact.html  (examples/contact.html)
                         with every spam defence on: settings $cgibin/contact.ini,
                         record $work/contact.rec, spam kept in $work/contact.spam,
                         log $work/contact.log
  Record file:           $work/postvane.rec
  Log:                   $work/postvane.log  (errors also in $work/postvane.err)
  Settings:              $cgibin/postvane.ini
  Mail goes to the SMTP server on 127.0.0.1:$smtp_port, which prints every message below.
Press Ctrl-C to stop.

EOF

# Runs until Ctrl-C, or until one of the servers ends by itself.
wait -n "${pids[@]}" || true
say "A server ended by itself (see $srv)."
