#!/usr/bin/env bash
# Peak memory of one submission with a 1 MiB body, next to a small one:
# the program is run as a web server runs it (CGI variables, the body on
# standard input) under /usr/bin/time -v and mails to a loopback aiosmtpd
# (tests/support/smtp_capture.py). Two large bodies: one 1 MiB line, and
# the same size as lines of 70 characters (CR LF encoded), the way a long
# message is typed. Prints the peak RSS of each and the difference.
#
# Usage: bash bench/memory.sh [PROGRAM]   (default build/release/postvane.cgi)
set -euo pipefail
cd "$(dirname "$0")/.."
prog=$(realpath "${1:-build/release/postvane.cgi}")
dir=$(mktemp -d)
sink=
cleanup() { [ -n "$sink" ] && kill "$sink" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
mkdir -p "$dir/work" "$dir/mail"
printf '<html lang="en"><body>Thanks</body></html>\n' > "$dir/work/sent.htm"
printf '<html lang="en"><body>Failed ||error||</body></html>\n' > "$dir/work/failed.htm"
/usr/bin/python3 tests/support/smtp_capture.py "$dir/mail" > "$dir/port" &
sink=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
[ -n "$port" ] || { echo "the SMTP sink did not start" >&2; exit 1; }
printf '%s\n' "host 127.0.0.1:$port" "work $dir/work" "to owner@example.org" "cc " \
  "store_fields email,message,name" "required email,message" "bounce bounce@example.org" \
  "from_field email" "subject Postvane" > "$dir/postvane.ini"
/usr/bin/python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
head = 'email=js%40example.org&name=J+Smith&message='
open(d + '/small', 'w').write(head + 'Hello')
open(d + '/one line', 'w').write(head + 'm' * (1048576 - len(head)))
piece = 'l' * 70 + '%0D%0A'
s = head + piece * ((1048576 - len(head)) // len(piece))
open(d + '/70-character lines', 'w').write(s + 'l' * (1048576 - len(s)))
PY
peak() {
  (cd "$dir" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
    QUERY_STRING= CONTENT_LENGTH="$(stat -c %s "$dir/$1")" TZ=UTC \
    /usr/bin/time -v "$prog" < "$dir/$1" > "$dir/out" 2> "$dir/time")
  grep -q Thanks "$dir/out" || { echo "$1: not sent" >&2; head -5 "$dir/out" >&2; exit 1; }
  awk '/Maximum resident set size/ {print $NF}' "$dir/time"
}
small=$(peak small)
echo "peak RSS, small post: $small kB"
for body in "one line" "70-character lines"; do
  k=$(peak "$body")
  echo "peak RSS, 1 MiB post, $body: $k kB, +$((k - small)) kB ($(awk "BEGIN {printf \"%.2f\", ($k - $small) / 1024}") x the body)"
done
