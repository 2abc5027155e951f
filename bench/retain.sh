#!/usr/bin/env bash
# Benchmark of postvane.cgi -purge: how long the record file's lock is held
# while a purge rewrites it (every submission that arrives meanwhile waits
# that long), and the memory it takes. Writes a record file of RECORDS
# records (default 200000, about 100 MB; records shaped like the program's
# own, with a six-line message), half of them 100 days old, into a
# temporary directory, and runs -purge 30d on a fresh copy of it RUNS times
# (default 3), printing the wall time and the peak resident memory of each
# (/usr/bin/time), the rename and the syncs included.
#   bash bench/retain.sh            (uses build/release/postvane.cgi, built if missing)
#   RECORDS=1000000 PROGRAM=build/gcc/postvane.cgi bash bench/retain.sh
set -euo pipefail
cd "$(dirname "$0")/.."

RECORDS=${RECORDS:-200000}
RUNS=${RUNS:-3}
PROGRAM=${PROGRAM:-build/release/postvane.cgi}
. scripts/lib/apt.sh
pv_apt_install time # /usr/bin/time
if [ ! -x "$PROGRAM" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" >/dev/null
fi
program=$(realpath "$PROGRAM")

work=$(mktemp -d "${TMPDIR:-/tmp}/pvretain.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/work"
printf 'work %s/work\n' "$work" >"$work/postvane.ini"
cp "$program" "$work/postvane.cgi"

/usr/bin/python3 - "$RECORDS" "$work/all.rec" <<'PY'
import sys, time
n, path = int(sys.argv[1]), sys.argv[2]
now = int(time.time())
end = "--RECORD-ENDS" + "-" * 40 + "\n"
msg = "message: --MULTI-LINE-FIELD--\r\n" + "".join(
    "line %d of the message, lorem ipsum dolor sit amet\r\n" % i for i in range(6)) + "--EOR--\n"
with open(path, "w") as f:
    for i in range(n):
        t = now - 100 * 86400 if i % 2 == 0 else now - 3600
        f.write("x-time: %d Thu Dec 18 18:34:53 2025\nemail: v%d@example.org\n%sname: Visitor %d\n%s" %
                (t, i, msg, i, end))
PY
echo "record file: $(stat -c %s "$work/all.rec") bytes, $RECORDS records, half of them older than 30 days"
for ((i = 1; i <= RUNS; i++)); do
  cp "$work/all.rec" "$work/work/postvane.rec"
  sync
  (cd "$work" && /usr/bin/time -f "run $i: %e s wall, %M KB peak" ./postvane.cgi -purge 30d >/dev/null)
done
