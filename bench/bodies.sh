#!/usr/bin/env bash
# The body decoder on large and many-part bodies, alone (bench/bodies_bench.cc,
# the release build of cgilib with a file sink that writes each file to a
# scratch directory in the pieces it is handed, as an upload is stored):
#   - a 25 MiB upload (multipart/form-data: three text fields and one file of
#     random bytes), its peak memory (/usr/bin/time -v) and time;
#   - 10,000 small text parts in one multipart body, the time, and 100,000
#     (ten times the body: the time should be about ten times too);
#   - a JSON body of 1 MiB (members with escapes, non-ASCII text and arrays),
#     the time and peak memory;
#   - the same driver with a one-field URL-encoded post: the memory every run
#     takes, which the other peaks are measured against.
# Times are hyperfine's means (through sh, its start taken off) over RUNS runs (default 10) with their
# standard deviation; peak RSS is the largest of 5 runs. Prints one line per
# body. Nothing leaves the machine.
#   bash bench/bodies.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-10}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev hyperfine time python3 >/dev/null
[ -x /usr/bin/time ] || { echo "bench/bodies.sh: /usr/bin/time is missing" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release --target bodies_bench >/dev/null
drv=$top/build/release/bodies_bench
T=$(mktemp -d /tmp/bodies.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/files"

/usr/bin/python3 - "$T" <<'PY'
import json, os, random, sys
d = sys.argv[1]
b = '----formdata-bench-7MA4YWxkTrZu0gW'
def part(name, value, extra=''):
    return ('--%s\r\nContent-Disposition: form-data; name="%s"%s\r\n\r\n' % (b, name, extra)).encode() + value + b'\r\n'
random.seed(1)
upload = (part('name', 'J Smith'.encode()) + part('email', b'js@example.org') +
          part('message', 'Gr\u00fc\u00df Gott,\r\nthe file is attached.'.encode()) +
          part('file', os.urandom(25 * 1024 * 1024), '; filename="scan.pdf"\r\nContent-Type: application/pdf') +
          ('--%s--\r\n' % b).encode())
open(d + '/upload', 'wb').write(upload)
many = b''.join(part('f%d' % i, ('value %d' % i).encode()) for i in range(10000)) + ('--%s--\r\n' % b).encode()
open(d + '/parts', 'wb').write(many)
many = b''.join(part('f%d' % i, ('value %d' % i).encode()) for i in range(100000)) + ('--%s--\r\n' % b).encode()
open(d + '/parts10', 'wb').write(many)
members, size, i = [], 0, 0
while size < 1024 * 1024:
    if i % 5 == 0:
        value = json.dumps(['red', i, True, None])
    else:
        value = json.dumps('Zo\u00eb said "hi"\r\nline %d \u20ac \\ tab\tend' % i, ensure_ascii=(i % 2 == 0))
    members.append('"field%d": %s' % (i, value))
    size += len(members[-1].encode()) + 2
    i += 1
open(d + '/json', 'wb').write(('{' + ', '.join(members) + '}').encode())
open(d + '/small', 'wb').write(b'email=js%40example.org')
PY

types=(
  "small|application/x-www-form-urlencoded|one-field URL-encoded post"
  "upload|multipart/form-data; boundary=----formdata-bench-7MA4YWxkTrZu0gW|25 MiB upload (multipart, one file)"
  "parts|multipart/form-data; boundary=----formdata-bench-7MA4YWxkTrZu0gW|10,000 small multipart parts"
  "parts10|multipart/form-data; boundary=----formdata-bench-7MA4YWxkTrZu0gW|100,000 small multipart parts"
  "json|application/json|1 MiB JSON body"
)

run_env() { # body type
  env -i CONTENT_TYPE="$2" CONTENT_LENGTH="$(stat -c %s "$T/$1")" "$drv" "$T/files" <"$T/$1"
}

printf '%-38s %10s %12s %16s %s\n' body bytes "peak RSS kB" "time ms (sd)" check
base=
for row in "${types[@]}"; do
  IFS='|' read -r name type what <<<"$row"
  check=$(run_env "$name" "$type") || { echo "$what: $check" >&2; exit 1; }
  rm -f "$T/files"/*
  peak=0
  for _ in 1 2 3 4 5; do
    env -i CONTENT_TYPE="$type" CONTENT_LENGTH="$(stat -c %s "$T/$name")" /usr/bin/time -v "$drv" "$T/files" \
      <"$T/$name" >/dev/null 2>"$T/time"
    rm -f "$T/files"/*
    k=$(awk '/Maximum resident set size/ {print $NF}' "$T/time")
    [ "$k" -gt "$peak" ] && peak=$k
  done
  [ -z "$base" ] && base=$peak
  # Through the shell (hyperfine 1.15 has no --input), whose start it
  # measures and takes off.
  hyperfine -r "$RUNS" -w 2 --export-json "$T/h.json" --prepare "rm -f $T/files/*" \
    "env -i CONTENT_TYPE='$type' CONTENT_LENGTH=$(stat -c %s "$T/$name") $drv $T/files <$T/$name" >/dev/null 2>&1
  t=$(python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print('%.1f (%.1f)' % (r['mean']*1000, (r['stddev'] or 0)*1000))" "$T/h.json")
  printf '%-38s %10s %12s %16s %s\n' "$what" "$(stat -c %s "$T/$name")" "$peak (+$((peak - base)))" "$t" "$check"
done
