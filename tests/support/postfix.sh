#!/bin/bash
# postfix.sh - a Postfix instance of the tests' own, on loopback, as the
# end-to-end tests start it (tests/e2e/servers.mjs): its own main.cf and
# master.cf, queue and mailbox under DIR, smtpd on 127.0.0.1:PORT, the
# virtual delivery agent writing mail for owner@example.org to
# DIR/mail/owner.mbox, STARTTLS offered (never required) with the
# certificate good.pem of CERTS (tests/support/make_certs.sh). No TLS
# session tickets or cache: a one-session client never uses them, and a
# count of round trips then sees only what the client waits for.
#
#   postfix.sh start DIR PORT CERTS   starts it; returns once smtpd listens
#                                     (at most 15 s), else fails
#   postfix.sh stop DIR               stops it: postfix stop, then the
#                                     master's process id if it lingers
# Needs root (the daemons switch users) and Debian's postfix.
set -euo pipefail
cmd=$1
d=$2
if [ "$cmd" = stop ]; then
  pid=$(cat "$d/queue/pid/master.pid" 2>/dev/null | tr -d ' ' || true)
  /usr/sbin/postfix -c "$d/etc" stop >/dev/null 2>&1 || true
  for _ in $(seq 50); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  exit 0
fi
port=$3
certs=$4
mkdir -p "$d/etc" "$d/queue" "$d/data" "$d/mail"
chmod 755 "$d"
chown "$(id -u postfix)":0 "$d/data"
chown 65534:65534 "$d/mail"
chmod 700 "$d/mail"
echo "owner@example.org owner.mbox" >"$d/etc/vmailbox"
cat >"$d/etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $d/queue
data_directory = $d/data
meta_directory = /etc/postfix
daemon_directory = /usr/lib/postfix/sbin
command_directory = /usr/sbin
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = $d/maillog
maillog_file_prefixes = $d
myhostname = mail.pv-test.invalid
mydomain = pv-test.invalid
myorigin = \$myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost =
smtpd_relay_restrictions = permit_mynetworks, reject
smtputf8_enable = no
smtpd_tls_security_level = may
smtpd_tls_cert_file = $certs/good.pem
smtpd_tls_key_file = $certs/good.key
smtpd_tls_session_cache_timeout = 0
tls_ssl_options = NO_TICKET
strict_8bitmime = yes
strict_7bit_headers = yes
alias_maps =
alias_database =
local_recipient_maps =
biff = no
virtual_mailbox_domains = example.org
virtual_mailbox_base = $d/mail
virtual_mailbox_maps = texthash:$d/etc/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 1
CF
cat >"$d/etc/master.cf" <<CF
127.0.0.1:$port inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
virtual unix - n n - - virtual
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
tlsmgr unix - - n 1000? 1 tlsmgr
CF
/usr/sbin/postfix -c "$d/etc" start >"$d/start.out" 2>&1 || { cat "$d/start.out" >&2; exit 1; }
for _ in $(seq 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
  sleep 0.1
done
echo "postfix.sh: smtpd not listening on $port" >&2
exit 1
