#!/usr/bin/env bash
# What the visitor waits for, with the mail provider 50 ms away.
#
# The provider: aiosmtpd (tests/support/smtp_capture.py) with STARTTLS, a
# login and PIPELINING, on loopback, behind tests/support/slow_proxy.py,
# which passes every reply on DELAY ms (50) after it came. The program: the
# release build (static, as installed) under lighttpd on loopback, sending
# with smtp_tls starttls and the login, its certificate checked against a
# throwaway test CA (tests/support/make_certs.sh). The visitor: curl, one
# POST after another, POSTS (200) of them in each mode; the time is curl's
# time_total (the request sent to the response's end):
#   now    deliver now: the mail session runs while the visitor waits
#   after  deliver after: the mail is queued (synced) and the answer goes;
#          the session runs after it
#   off    the same post with no mail at all: the honeypot's path (recorded,
#          in <root>.spam, and answered 200; nothing queued or sent)
# With PACE=1 (the default) each post waits until the delivery of the one
# before has ended, so that what is measured is one visitor's answer and
# not the machine busy with the deliveries before; PACE=0 posts back to
# back. Prints p50 and p95 of each and the ratios of after to off.
#
# What deliver after adds to the answer is mostly the queue's two syncs (the
# file, then its directory, before the answer): SYNC_RUNS (30) runs of the
# program alone under strace -T print their time per post, median and p95.
#
# Then the round trips of one session as the visitor waits for them (deliver
# now), counted by the same relay without delay (each flight of the
# server's after the client spoke: the greeting, each reply waited for,
# each flight of the TLS handshake; the connect's own is not counted),
# plain, STARTTLS and STARTTLS with a login, against the server without
# and with PIPELINING; RT_POSTS (5) sessions each, the median.
#
# Loopback only; every loop is bounded in count and every wait in time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
POSTS=${POSTS:-200}
DELAY=${DELAY:-50}
PACE=${PACE:-1}
RT_POSTS=${RT_POSTS:-5}
SYNC_RUNS=${SYNC_RUNS:-30}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev lighttpd python3-aiosmtpd openssl curl python3 strace

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cgi=$top/build/release/postvane.cgi

T=$(mktemp -d /tmp/pvdeliver.XXXXXX)
chmod 755 "$T"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

# start NAME SCRIPT ARGS... - a support script that prints its port; the
# port goes to $T/NAME.port.
start() {
  local name=$1 script=$2
  shift 2
  /usr/bin/python3 "tests/support/$script" "$@" >"$T/$name.port" 2>"$T/$name.err" &
  pids+=($!)
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q '^[0-9][0-9]*$' "$T/$name.port" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "deliver.sh: $name did not start" >&2
  cat "$T/$name.err" >&2
  exit 1
}
port_of() { head -1 "$T/$1.port"; }

bash tests/support/make_certs.sh "$T/certs" >/dev/null
mkdir -p "$T/mail" "$T/www" "$T/cgi-bin" "$T/work"
auth=(--auth "sender:s3cr3t pass")
tls=(--cert "$T/certs/good.pem" --key "$T/certs/good.key")
start provider smtp_capture.py "${tls[@]}" "${auth[@]}" --pipelining "$T/mail"
start slow slow_proxy.py --delay "$DELAY" --log "$T/slow.log" "$(port_of provider)"

printf 's3cr3t pass\n' >"$T/password"
chmod 600 "$T/password"
cp "$cgi" "$T/cgi-bin/postvane.cgi"
printf 'Your request has been sent successfully ||error||\n' >"$T/work/sent.htm"
printf 'Sorry an error occured: ||error||\n' >"$T/work/failed.htm"
# settings HOST TLS LOGIN EXTRA - the program's settings for one mode.
settings() {
  {
    printf 'host %s\nwork %s\nto owner@example.org\nbounce bounce@example.org\n' "$1" "$T/work"
    printf 'store_fields email,name,message\nrequired email,message\nfrom_field email\nsubject Bench\n'
    printf 'smtp_ca_file %s\nsmtp_tls %s\n' "$T/certs/ca.pem" "$2"
    if [[ $3 == login ]]; then printf 'smtp_user sender\nsmtp_password_file %s\n' "$T/password"; fi
    printf '%b' "$4"
  } >"$T/cgi-bin/postvane.ini"
}

web_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$T/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi")
server.document-root = "$T/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.errorlog = "$T/lighttpd.err"
alias.url = ("/scripts/" => "$T/cgi-bin/")
\$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }
CONF
/usr/sbin/lighttpd -D -f "$T/lighttpd.conf" &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  curl -s -o /dev/null "http://127.0.0.1:$web_port/" && break
  sleep 0.05
done
url=http://127.0.0.1:$web_port/scripts/postvane.cgi
body='email=visitor%40example.org&name=Jo+Tester&message=Hello%2C%0D%0Ais+this+thing+on%3F'

# delivered N - waits (at most 30 s) until the log says N deliveries after
# the answer have ended.
delivered() {
  local i
  for ((i = 0; i < 3000; i++)); do
    [[ $(grep -c 'deliver: [0-9]* sent, ' "$T/work/postvane.log" 2>/dev/null || true) -ge $1 ]] && return 0
    sleep 0.01
  done
  echo "deliver.sh: the deliveries did not end" >&2
  exit 1
}

# measure MODE - POSTS posts, curl's time_total of each to $T/MODE.times.
measure() {
  local mode=$1 i out code
  : >"$T/$mode.times"
  for ((i = 0; i < POSTS; i++)); do
    out=$(curl -s -o /dev/null --max-time 30 -w '%{http_code} %{time_total}' -d "$body" "$url")
    code=${out%% *}
    [[ $code == 200 ]] || { echo "deliver.sh: $mode: HTTP $code" >&2; exit 1; }
    echo "${out#* }" >>"$T/$mode.times"
    if [[ $mode == after && $PACE == 1 ]]; then delivered $((i + 1)); fi
  done
  if [[ $mode == after ]]; then delivered "$POSTS"; fi
}

slow_host=127.0.0.1:$(port_of slow)
settings "$slow_host" starttls login ''
measure now
settings "$slow_host" starttls login 'deliver after\n'
measure after
settings "$slow_host" starttls login 'honeypot website\n'
measure off
sent=$(ls "$T/mail" | grep -c '\.eml$' || true)
[[ $sent == $((2 * POSTS)) ]] || { echo "deliver.sh: $sent mails for $((2 * POSTS)) posts" >&2; exit 1; }
[[ -z $(ls "$T/work/postvane.queue" 2>/dev/null | grep '\.msg$' || true) ]] || { echo "deliver.sh: left in the queue" >&2; exit 1; }

/usr/bin/python3 - "$T" "$POSTS" "$DELAY" "$PACE" <<'PY'
import statistics, sys
t, posts, delay, pace = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def pct(v, p):
    v = sorted(v)
    k = (len(v) - 1) * p / 100.0
    f = int(k)
    c = min(f + 1, len(v) - 1)
    return v[f] + (v[c] - v[f]) * (k - f)
r = {}
for m in ("now", "after", "off"):
    v = [float(x) * 1000 for x in open("%s/%s.times" % (t, m))]
    r[m] = (pct(v, 50), pct(v, 95), min(v), max(v))
print("the visitor's time through lighttpd, %d posts each, provider %s ms away per reply (STARTTLS, login, "
      "PIPELINING)%s" % (posts, delay, ", each post after the delivery before it ended" if pace == "1" else ""))
names = {"now": "deliver now", "after": "deliver after", "off": "mail off"}
for m in ("now", "after", "off"):
    p50, p95, lo, hi = r[m]
    print("  %-14s p50 %7.1f ms  p95 %7.1f ms  (min %6.1f, max %6.1f)" % (names[m], p50, p95, lo, hi))
print("  deliver after / mail off: p50 %.2fx (at most 1.5x), p95 %.2fx (at most 2x)" %
      (r["after"][0] / r["off"][0], r["after"][1] / r["off"][1]))
print("  deliver now / deliver after: p50 %.1fx" % (r["now"][0] / r["after"][0]))
PY

# The syncs of deliver after, the program run alone (the queue's file and
# directory), while the provider is still 50 ms away.
settings "$slow_host" starttls login 'deliver after\n'
: >"$T/sync.times"
for ((i = 0; i < SYNC_RUNS; i++)); do
  (cd "$T/cgi-bin" && printf '%s' "$body" | GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST \
    SCRIPT_NAME=/scripts/postvane.cgi CONTENT_LENGTH=${#body} strace -T -e trace=fsync -o "$T/sync.$i" \
    ./postvane.cgi >/dev/null) || true # a CGI run's status is 1 whatever happened
  awk -F'<' '/^fsync/ {t = $NF; sub(/>.*/, "", t); s += t} END {print s * 1000}' "$T/sync.$i" >>"$T/sync.times"
done
delivered $((POSTS + SYNC_RUNS))
/usr/bin/python3 - "$T/sync.times" <<'PY'
import sys
v = sorted(float(x) for x in open(sys.argv[1]))
print("the queue's two syncs before the answer (deliver after, strace -T, %d runs): median %.2f ms, p95 %.2f ms, "
      "max %.2f ms per post" % (len(v), v[len(v) // 2], v[min(len(v) - 1, int(len(v) * 0.95))], v[-1]))
PY

# The round trips of one session, deliver now, without delay: a server of
# its own for each kind of session, with and without PIPELINING, behind a
# relay that counts.
echo "round trips of one session the visitor waits for (deliver now; median of $RT_POSTS; the connect not counted)"
printf '  %-20s %18s %15s\n' "" "without PIPELINING" "with PIPELINING"
n=0
for mode in "plain:none:" "STARTTLS:starttls:" "STARTTLS and login:starttls:login"; do
  IFS=: read -r label tlsmode login <<<"$mode"
  row=()
  for pipe in no yes; do
    n=$((n + 1))
    args=()
    [[ $tlsmode == starttls ]] && args+=("${tls[@]}")
    [[ $login == login ]] && args+=("${auth[@]}")
    [[ $pipe == yes ]] && args+=(--pipelining)
    mkdir -p "$T/rt$n"
    start "srv$n" smtp_capture.py "${args[@]}" "$T/rt$n"
    log=$T/rt$n.log
    relay=(--log "$log")
    [[ $tlsmode == starttls ]] && relay+=(--tls)
    start "relay$n" slow_proxy.py "${relay[@]}" "$(port_of "srv$n")"
    settings "127.0.0.1:$(port_of "relay$n")" "$tlsmode" "${login:-none}" ''
    for ((i = 0; i < RT_POSTS; i++)); do
      code=$(curl -s -o /dev/null --max-time 30 -w '%{http_code}' -d "$body" "$url")
      [[ $code == 200 ]] || { echo "deliver.sh: round trips, $label: HTTP $code" >&2; tail -5 "$T/work/postvane.log" >&2; exit 1; }
    done
    for ((i = 0; i < 500; i++)); do
      [[ $(grep -c '^close ' "$log") -ge $RT_POSTS ]] && break
      sleep 0.01
    done
    row+=("$(awk '$1 == "close" {print $3}' "$log" | sort -n |
      awk '{a[NR]=$1} END {m = a[int((NR+1)/2)]; print (a[1] == a[NR] ? m : m " (" a[1] "-" a[NR] ")")}')")
  done
  printf '  %-20s %18s %15s\n' "$label" "${row[0]}" "${row[1]}"
done
