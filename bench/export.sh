#!/usr/bin/env bash
# Benchmark of postvane.cgi -export: writes record files of SIZES megabytes
# (default "10 100"; records shaped like the program's own: a time line, an
# address, a name, a three-to-eight-line message with a "--" signature line
# and a closing line) into a temporary directory and exports each as csv,
# json and jsonl to /dev/null, and csv from a pipe (which is spooled to a
# temporary file first). For each it prints the wall time and the peak
# resident memory (/usr/bin/time -v), best of RUNS (default 3) runs, and the
# throughput. Memory should stay flat as the file grows.
#   bash bench/export.sh            (uses build/release/postvane.cgi, built if missing)
#   PROGRAM=build/gcc/postvane.cgi SIZES="100 400" bash bench/export.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SIZES=${SIZES:-"10 100"}
RUNS=${RUNS:-3}
PROGRAM=${PROGRAM:-build/release/postvane.cgi}
. scripts/lib/apt.sh
pv_apt_install time # /usr/bin/time
if [ ! -x "$PROGRAM" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" >/dev/null
fi
program=$(realpath "$PROGRAM")

work=$(mktemp -d "${TMPDIR:-/tmp}/pvexport.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_file() {  # make_file MEGABYTES PATH
  /usr/bin/python3 - "$1" "$2" <<'PY'
import random, sys
target, path = int(sys.argv[1]) << 20, sys.argv[2]
rng = random.Random(18)
words = "hello please call me about the order of blue widgets thanks again for a quick answer".split()
end = b"--RECORD-ENDS" + b"-" * 40 + b"\n"
with open(path, "wb") as f:
    size, t = 0, 1766082893
    while size < target:
        lines = [" ".join(rng.choices(words, k=rng.randint(3, 12))) for _ in range(rng.randint(2, 7))]
        lines.append("-- ")  # a signature line, written with the writer's "+"
        msg = b"--MULTI-LINE-FIELD--\r\n" + b"".join(
            (b"+" if l.startswith("--") else b"") + l.encode() + b"\r\n" for l in lines) + b"--EOR--"
        rec = (b"x-time: %d Thu Dec 18 18:34:53 2025\n" % t + b"email: visitor%d@example.org\n" % rng.randint(1, 10**6)
               + "name: Jo Tester \u00e9\n".encode() + b"message: " + msg + b"\n" + end)
        f.write(rec)
        size += len(rec)
        t += rng.randint(1, 90)
PY
}

measure() {  # measure LABEL COMMAND...: best wall time and its peak RSS
  shift
  local best_s="" best_kb="" i out s kb
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
    out=$(cat "$work/time.txt")
    s=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' <<<"$out" | awk -F: '{print $(NF-1)*60 + $NF}')
    kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' <<<"$out")
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a < b)}'; then best_s=$s best_kb=$kb; fi
  done
  printf '%s %s\n' "$best_s" "$best_kb"
}

printf '%-8s %-10s %10s %12s %12s\n' size format seconds "MB/s" "peak RSS"
for mb in $SIZES; do
  file=$work/bench$mb.rec
  make_file "$mb" "$file"
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # in the page cache, like a file that is in use
  for fmt in csv json jsonl; do
    read -r s kb < <(measure "$fmt" "$program" -export "$fmt" "$file")
    printf '%-8s %-10s %10s %12.0f %9d kB\n' "${mb}MB" "$fmt" "$s" "$(awk -v b="$bytes" -v s="$s" 'BEGIN{print (s > 0 ? b / 1048576 / s : 0)}')" "$kb"
  done
  read -r s kb < <(measure csv-pipe /bin/sh -c "cat '$file' | TMPDIR='$work' '$program' -export csv -")
  printf '%-8s %-10s %10s %12.0f %9d kB\n' "${mb}MB" "csv pipe" "$s" "$(awk -v b="$bytes" -v s="$s" 'BEGIN{print (s > 0 ? b / 1048576 / s : 0)}')" "$kb"
  rm -f "$file"
done
