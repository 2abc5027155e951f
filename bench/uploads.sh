#!/usr/bin/env bash
# File uploads through the whole program (the release build, each post
# checked, recorded and mailed to Postfix's smtp-sink on loopback; the
# files judged, hashed, written and placed): peak memory (/usr/bin/time -v,
# the largest of RUNS runs) and wall time (hyperfine's median of RUNS runs,
# through sh, with the lowest and highest) of
#   - a one-field URL-encoded post, the floor the peaks are measured against;
#   - a 25 MiB upload (one file, multipart/form-data from the browser's
#     encoder's shape) over upload_mail_max: the mail lists it;
#   - the same with upload_mail_max 25M: the file attached, read from disk
#     in pieces as the mail is written;
#   - three files of 8 MiB, attached;
#   - a 12.5 MiB upload (the 25 MiB one's time should be about twice it:
#     linear) and one of 10,000 small text parts beside a file;
#   - the 25 MiB upload attached with `queue yes` and the mail server
#     away: the held message is kept whole for the queue (its cost);
# and through lighttpd with mod_cgi (the program run under /usr/bin/time by
# a two-line wrapper), the 25 MiB upload posted by curl -F: the program's
# peak and curl's total time. Prints one line per case, and whether the
# peak of the 25 MiB upload stays below 2 MB above the floor.
#   bash bench/uploads.sh            (RUNS, default 5)
# Everything runs on loopback and is bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-5}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev hyperfine time python3 postfix lighttpd curl >/dev/null
SMTP_SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)
[ -x /usr/bin/time ] || { echo "bench/uploads.sh: /usr/bin/time is missing" >&2; exit 1; }

. bench/lib.sh
pv_bench_release pvuploads

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
smtp_port=$(free_port)
"$SMTP_SINK" -u root 127.0.0.1:"$smtp_port" 64 >/dev/null 2>&1 &
pids+=($!)
down_port=$(free_port)  # nothing listens there

B='----WebKitFormBoundary7MA4YWxkTrZu0gW'
/usr/bin/python3 - "$T" "$B" <<'PY'
import os, random, sys
d, b = sys.argv[1], sys.argv[2]
random.seed(1)
def part(name, value, extra=''):
    return ('--%s\r\nContent-Disposition: form-data; name="%s"%s\r\n\r\n' % (b, name, extra)).encode() + value + b'\r\n'
def pdf(n):
    return b'%PDF-1.7\n' + random.randbytes(n - 9)
text = (part('email', b'js@example.org') + part('name', b'J Smith') +
        part('message', 'Gr\u00fc\u00df Gott,\r\nthe files are attached.'.encode()))
end = ('--%s--\r\n' % b).encode()
def files(*sizes):
    return b''.join(part('cv', pdf(n), '; filename="scan %d.pdf"\r\nContent-Type: application/pdf' % i)
                    for i, n in enumerate(sizes))
open(d + '/small', 'wb').write(b'email=js%40example.org&message=hi')
open(d + '/tiny', 'wb').write(text + files(1000) + end)
open(d + '/upload', 'wb').write(text + files(25 << 20) + end)
open(d + '/half', 'wb').write(text + files(25 << 19) + end)
open(d + '/three', 'wb').write(text + files(8 << 20, 8 << 20, 8 << 20) + end)
open(d + '/parts', 'wb').write(text + b''.join(part('f%d' % i, b'value %d' % i) for i in range(10000)) +
                               files(1 << 20) + end)
open(d + '/scan.pdf', 'wb').write(pdf(25 << 20))
PY

# One cgi-bin directory per setting (bench/lib.sh), with the uploads on.
side() { # name host extra-settings
  pv_bench_side "$1" "$2"
  printf 'uploads 3 25M 25M\n%s' "$3" >>"$T/$1/postvane.ini"
}
side listed 127.0.0.1:"$smtp_port" ""
side attached 127.0.0.1:"$smtp_port" $'upload_mail_max 25M\n'
side held 127.0.0.1:"$down_port" $'upload_mail_max 25M\nqueue yes\n'

# run_cgi side body [wrapper ...]: one CGI run of the program with the
# body on stdin, under the wrapper when one is given.
run_cgi() {
  local side=$1 body=$2 type='application/x-www-form-urlencoded'
  shift 2
  [ "$body" = small ] || type="multipart/form-data; boundary=$B"
  (cd "$T/$side" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
    CONTENT_TYPE="$type" CONTENT_LENGTH="$(stat -c %s "$T/$body")" "$@" ./postvane.cgi <"$T/$body")
}
# What a run leaves is cleared before the next, so every run stores anew.
clear_side() {
  rm -rf "$T/$1/work/postvane.files" "$T/$1/work/postvane.queue" "$T/$1/work/postvane.rec"
  rm -rf "$T/webwork/postvane.files" "$T/webwork/postvane.rec"
}
export -f clear_side
export T

printf '%-58s %10s %14s %24s\n' case bytes "peak RSS kB" "time ms (min-max)"
floor=0
measure() { # side body label
  local out peak=0 k
  clear_side "$1"
  # The program's exit status is 1 whatever the outcome (the page tells).
  out=$(run_cgi "$1" "$2") || true
  case "$out" in *"Sent"*) ;; *) echo "bench/uploads.sh: $3: the program answered: $out" >&2; exit 1 ;; esac
  for _ in $(seq "$RUNS"); do
    clear_side "$1"
    run_cgi "$1" "$2" /usr/bin/time -v -o "$T/time" >/dev/null || true
    k=$(awk '/Maximum resident set size/ {print $NF}' "$T/time")
    [ "$k" -gt "$peak" ] && peak=$k
  done
  local type='application/x-www-form-urlencoded'
  [ "$2" = small ] || type="multipart/form-data; boundary=$B"
  hyperfine -N -i -r "$RUNS" -w 1 --export-json "$T/h.json" --prepare "bash -c 'clear_side $1'" \
    "bash -c 'cd $T/$1 && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi CONTENT_TYPE=\"$type\" CONTENT_LENGTH=$(stat -c %s "$T/$2") ./postvane.cgi <$T/$2 >/dev/null'" \
    >/dev/null 2>&1
  local t
  t=$(python3 -c "
import json, statistics, sys
r = json.load(open(sys.argv[1]))['results'][0]['times']
print('%.0f (%.0f-%.0f)' % (statistics.median(r) * 1000, min(r) * 1000, max(r) * 1000))" "$T/h.json")
  [ "$floor" = 0 ] && floor=$peak
  printf '%-58s %10s %14s %24s\n' "$3" "$(stat -c %s "$T/$2")" "$peak (+$((peak - floor)))" "$t"
  eval "peak_$1_$2=$peak"
}

measure listed small "one-field URL-encoded post (the floor)"
measure attached tiny "a 1000-byte file, attached (what any upload costs)"
measure listed upload "25 MiB upload, one file, listed in the mail"
measure attached upload "25 MiB upload, one file, attached to the mail"
measure attached three "three files of 8 MiB, attached"
measure listed half "12.5 MiB upload, listed"
measure listed parts "10,000 text parts and a 1 MiB file"
measure held upload "25 MiB attached, queue yes, server away (held whole)"

# Through lighttpd: the program under /usr/bin/time, through a wrapper
# that mod_cgi runs in the program's directory as it would run the program.
mkdir -p "$T/www"
side web 127.0.0.1:"$smtp_port" $'upload_mail_max 25M\n'
# The work directory outside the published one: under it the program
# refuses uploads (lighttpd's DOCUMENT_ROOT for an alias is its directory).
mkdir -p "$T/webwork"
mv "$T/web/work"/* "$T/webwork/"
printf 'work %s\n' "$T/webwork" >>"$T/web/postvane.ini"
mv "$T/web/postvane.cgi" "$T/web/postvane.real"
printf '#!/bin/sh\nexec /usr/bin/time -v -o %s/web/time.$$ ./postvane.real\n' "$T" >"$T/web/postvane.cgi"
chmod 755 "$T/web/postvane.cgi"
web_port=$(free_port)
cat >"$T/lighttpd.conf" <<CONF
server.document-root = "$T/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.modules = ("mod_alias", "mod_cgi")
server.errorlog = "$T/lighttpd.err"
server.max-request-size = 65536
alias.url = ("/scripts/" => "$T/web/")
\$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }
CONF
"$LIGHTTPD" -D -f "$T/lighttpd.conf" &
pids+=($!)
up=0
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$web_port") 2>/dev/null && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || { echo "bench/uploads.sh: lighttpd did not come up; $(cat "$T/lighttpd.err" 2>/dev/null)" >&2; exit 1; }
peak=0
times=()
for _ in $(seq "$RUNS"); do
  clear_side web
  rm -f "$T"/web/time.*
  t=$(curl -sS --max-time 120 -o "$T/answer" -w '%{time_total}' -F email=js@example.org -F message=hi \
    -F "cv=@$T/scan.pdf;type=application/pdf" "http://127.0.0.1:$web_port/scripts/postvane.cgi")
  grep -q Sent "$T/answer" || { echo "bench/uploads.sh: through lighttpd: $(cat "$T/answer"); $(tail -3 "$T/web/work/postvane.log")" >&2; exit 1; }
  for _ in $(seq 50); do ls "$T"/web/time.* >/dev/null 2>&1 && break; sleep 0.1; done
  k=$(awk '/Maximum resident set size/ {print $NF}' "$T"/web/time.*)
  [ "$k" -gt "$peak" ] && peak=$k
  times+=("$t")
done
t=$(python3 -c "
import statistics, sys
r = [float(x) * 1000 for x in sys.argv[1:]]
print('%.0f (%.0f-%.0f)' % (statistics.median(r), min(r), max(r)))" "${times[@]}")
printf '%-58s %10s %14s %24s\n' "through lighttpd: curl -F, 25 MiB attached" "$(stat -c %s "$T/scan.pdf")" \
  "$peak (+$((peak - floor)))" "$t"
peak_web=$peak

echo
echo "The 25 MiB uploads against the floor, and against the 1000-byte file (the part that grows with the size):"
for v in peak_listed_upload peak_attached_upload peak_attached_three peak_web; do
  d=$((${!v} - floor))
  g=$((${!v} - peak_attached_tiny))
  printf '  %-22s %6d kB above the floor (%s), %6d kB above the small file\n' "$v" "$d" \
    "$([ "$d" -lt 2048 ] && echo "below 2 MB" || echo "NOT below 2 MB")" "$g"
done
