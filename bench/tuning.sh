#!/usr/bin/env bash
# Whether a piece of tuning pays its way: the time from the web server's
# spawn of the program to the visitor's answer, for builds with and
# without the piece, measured in one run, interleaved.
#
# Each piece was taken out in a commit of its own, marked in its message
# with a trailer line "Tuning-piece: NAME"; its "with" build is that
# commit's parent, its "without" build the commit itself (the same tree but
# for the piece). "all" compares the parent of the first such commit (every
# piece in) with the last one (every piece out). "static" compares the
# release build of HEAD, linked statically, with the same build linked
# dynamically; "A/A" compares HEAD's build with a second copy of it. More
# pairs can be named in PAIRS, as
# "NAME WITH-REV[+CMAKE-ARGS] WITHOUT-REV[+CMAKE-ARGS]" lines.
#
# Every build is the release preset of its revision, built from `git
# archive` in the scratch directory. All of them are installed side by side
# in one cgi-bin under one lighttpd (mod_cgi) on loopback, each mailing a
# complete submission to one smtp-sink on loopback. A client posts POSTS
# submissions, one after another, to each build in turn; ROUNDS rounds, the
# order of the builds rotated and reversed from round to round, so a drift
# of the machine falls on every build alike. For each build the median of
# each round's per-post times is taken; the figure is the median of those
# round medians, and the spread is their range (lowest to highest). A
# piece's gain is its "without" figure less its "with" figure; it pays its
# way when the gain is larger than the larger spread of the two builds.
#
# Beside the time: system calls (strace -c -f), instructions (callgrind),
# minor page faults (/usr/bin/time -v) of one run of each build started
# directly with the CGI variables, and the peak memory of that run and of a
# post of 1 MiB in lines of 70 characters.
# These are reported, not judged.
#
# Usage: bash bench/tuning.sh   (ROUNDS, POSTS, PAIRS, BUILD_JOBS)
# Loopback only; every loop is bounded in count and each post in time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
ROUNDS=${ROUNDS:-9}
POSTS=${POSTS:-200}
BUILD_JOBS=${BUILD_JOBS:-6}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev lighttpd postfix valgrind strace time python3 # postfix: smtp-sink
SMTP_SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

T=$(mktemp -d /tmp/pvtuning.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

# The pairs: NAME WITH WITHOUT, each side a revision with optional CMake
# arguments after a '+' (commas between several).
pairs=()
marked=$(git log --reverse --format='%H %(trailers:key=Tuning-piece,valueonly,separator=%x20)' HEAD | awk 'NF == 2')
if [ -n "$marked" ]; then
  while read -r rev name; do
    pairs+=("$name $rev^ $rev")
  done <<<"$marked"
  first=$(head -1 <<<"$marked" | cut -d' ' -f1)
  last=$(tail -1 <<<"$marked" | cut -d' ' -f1)
  pairs+=("all $first^ $last")
fi
pairs+=("static HEAD HEAD+-DPOSTVANE_STATIC=OFF")
# The same build against itself (a CMake variable the project does not
# use makes it a build of its own): what the machine's noise alone gives.
pairs+=("A/A HEAD HEAD+-DPOSTVANE_BENCH_COPY=1")
if [ -n "${PAIRS:-}" ]; then
  while read -r line; do [ -n "$line" ] && pairs+=("$line"); done <<<"$PAIRS"
fi
# PIECES="all A/A ..." keeps only the pairs named.
if [ -n "${PIECES:-}" ]; then
  kept=()
  for p in "${pairs[@]}"; do
    [[ " $PIECES " == *" ${p%% *} "* ]] && kept+=("$p")
  done
  pairs=("${kept[@]}")
fi

# One build per distinct side, named b0, b1, ... (the program's root name
# is its file name up to the first dot).
declare -A build_of side_of
side_key() { # side -> "<commit>+<cmake args>"
  local rev=${1%%+*} args= c
  [ "$rev" = "$1" ] || args=${1#*+}
  c=$(git rev-parse --verify --quiet "$rev^{commit}") || { echo "tuning.sh: no revision $rev" >&2; exit 1; }
  echo "$c+$args"
}
builds=()
for p in "${pairs[@]}"; do
  read -r _ with without <<<"$p"
  for side in "$with" "$without"; do
    key=$(side_key "$side")
    [ -z "${build_of[$key]:-}" ] || continue
    b=b${#builds[@]}
    build_of[$key]=$b
    builds+=("$b")
    side_of[$b]=$side
    mkdir -p "$T/src/$b"
    git archive "${key%%+*}" | tar -x -C "$T/src/$b"
    IFS=, read -r -a extra <<<"${key#*+}"
    (cd "$T/src/$b" && cmake --preset release "${extra[@]}" >"$T/src/$b.build" 2>&1 &&
      cmake --build --preset release -j "$BUILD_JOBS" >>"$T/src/$b.build" 2>&1) ||
      { echo "tuning.sh: building $side failed:" >&2; tail -20 "$T/src/$b.build" >&2; exit 1; }
  done
done

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
smtp_port=$(free_port)
"$SMTP_SINK" -u root 127.0.0.1:"$smtp_port" 256 >/dev/null 2>&1 &
pids+=($!)

# The site: each build as <b>.cgi with its settings <b>.ini and a work
# directory of its own (log, record, one-line pages).
mkdir -p "$T/www" "$T/cgi-bin"
for b in "${builds[@]}"; do
  cp "$T/src/$b/build/release/postvane.cgi" "$T/cgi-bin/$b.cgi"
  mkdir -p "$T/work/$b"
  printf 'Sent ||error||\n' >"$T/work/$b/sent.htm"
  printf 'Failed ||error||\n' >"$T/work/$b/failed.htm"
  cat >"$T/cgi-bin/$b.ini" <<EOF
host 127.0.0.1:$smtp_port
work $T/work/$b
to owner@example.org
bounce bounce@example.org
from_field email
subject Bench
store_fields email,message,name
required email,message
EOF
done
rm -rf "$T/src"/*/build/release/CMakeFiles

web_port=$(free_port)
cat >"$T/lighttpd.conf" <<CONF
server.document-root = "$T/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.modules = ("mod_alias", "mod_cgi")
server.errorlog = "$T/lighttpd.err"
alias.url = ("/scripts/" => "$T/cgi-bin/")
\$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }
CONF
"$LIGHTTPD" -D -f "$T/lighttpd.conf" &
pids+=($!)
up=0
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$web_port") 2>/dev/null && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || { echo "tuning.sh: lighttpd did not come up; its log:" >&2; cat "$T/lighttpd.err" >&2 || true; exit 1; }

good='email=visitor%40example.org&name=Visitor&message=Hello%0D%0Athis+is+line+two%0D%0Aand+three'
printf '%s' "$good" >"$T/good.body"

# The posts: per build and round, the median time from the request's
# first byte to the answer's last, in milliseconds.
/usr/bin/python3 - "$web_port" "$ROUNDS" "$POSTS" "$T/good.body" "$T/times" "${builds[@]}" <<'PY'
import http.client, json, statistics, sys, time
port, rounds, posts, body_file, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
builds = sys.argv[6:]
body = open(body_file, "rb").read()
headers = {"Content-Type": "application/x-www-form-urlencoded"}
deadline = time.monotonic() + 3600

def post(conn, b):
    t0 = time.perf_counter_ns()
    conn.request("POST", "/scripts/%s.cgi" % b, body=body, headers=headers)
    r = conn.getresponse()
    page = r.read()
    t1 = time.perf_counter_ns()
    if r.status != 200 or not page.startswith(b"Sent"):
        sys.exit("post to %s: status %d, %r" % (b, r.status, page[:200]))
    return (t1 - t0) / 1e6

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for b in builds:  # warm-up: page cache, lighttpd, the sink
    for _ in range(max(10, posts // 10)):
        post(conn, b)
medians = {b: [] for b in builds}
for r in range(rounds):
    order = builds[r % len(builds):] + builds[:r % len(builds)]
    if r % 2:
        order.reverse()
    for b in order:
        if time.monotonic() > deadline:
            sys.exit("over the time limit")
        medians[b].append(statistics.median(post(conn, b) for _ in range(posts)))
json.dump(medians, open(out, "w"))
PY

# The counts, from one run of each build started directly (as a web server
# starts it) with the body on standard input; and the peak memory of a
# 1 MiB post.
# The large post: 1 MiB of 70-character lines, the way a long message is
# typed (as bench/memory.sh makes it).
/usr/bin/python3 - "$T/large.body" <<'PY'
import sys
head = "email=js%40example.org&name=J+Smith&message="
piece = "l" * 70 + "%0D%0A"
s = head + piece * ((1048576 - len(head)) // len(piece))
open(sys.argv[1], "w").write(s + "l" * (1048576 - len(s)))
PY
declare -A calls instr faults peak
cgi() { # build body-file command...
  local b=$1 body=$2
  shift 2
  (cd "$T/cgi-bin" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME="/scripts/$b.cgi" \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$body")" "$@" <"$body" >/dev/null 2>&1) || true
}
for b in "${builds[@]}"; do
  # The fewest of 5 runs: a reply of the sink not yet there when it is
  # read adds a poll and a read.
  best=
  for _ in 1 2 3 4 5; do
    cgi "$b" "$T/good.body" strace -c -f -o "$T/$b.strace" "./$b.cgi"
    n=$(awk '$NF == "total" { print $(NF - 2) }' "$T/$b.strace")
    [[ -n $best && $best -le $n ]] || best=$n
  done
  calls[$b]=$best
  cgi "$b" "$T/good.body" valgrind --tool=callgrind --callgrind-out-file="$T/$b.cg" --log-file="$T/$b.vg" "./$b.cgi"
  instr[$b]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$T/$b.vg")
  cgi "$b" "$T/good.body" /usr/bin/time -v -o "$T/$b.time" "./$b.cgi"
  faults[$b]=$(sed -n 's/.*Minor (reclaiming a frame) page faults: \([0-9]*\).*/\1/p' "$T/$b.time")
  # The largest of 3 runs: for a process this short the kernel's count can
  # read a few hundred KiB low.
  for body in good large; do
    best=0
    for _ in 1 2 3; do
      cgi "$b" "$T/$body.body" /usr/bin/time -v -o "$T/$b.ptime" "./$b.cgi"
      k=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$T/$b.ptime")
      ((k > best)) && best=$k
    done
    peak[$b.$body]=$best
  done
done

echo
echo "spawn-to-answer through lighttpd, one complete submission mailed to smtp-sink"
echo "($(date -u +%Y-%m-%d), $(nproc) cores, $ROUNDS rounds of $POSTS posts per build, interleaved)"
echo
echo "builds:"
for b in "${builds[@]}"; do
  printf '  %-4s %s (%s)\n' "$b" "${side_of[$b]}" "$(git log -1 --format=%s "${side_of[$b]%%+*}" | cut -c1-70)"
done
echo
printf '%-13s %-21s %-21s %7s %5s  %-23s %8s %13s %8s %10s %10s\n' piece "with ms (spread)" "without ms (spread)" gain pays "paired (range)" calls instructions faults "peak KiB" "1MiB KiB"
for p in "${pairs[@]}"; do
  read -r name with without <<<"$p"
  bw=${build_of[$(side_key "$with")]}
  bo=${build_of[$(side_key "$without")]}
  /usr/bin/python3 - "$T/times" "$name" "$bw" "$bo" "${calls[$bw]}" "${calls[$bo]}" "${instr[$bw]}" "${instr[$bo]}" \
    "${faults[$bw]}" "${faults[$bo]}" "${peak[$bw.good]}" "${peak[$bo.good]}" "${peak[$bw.large]}" "${peak[$bo.large]}" <<'PY'
import json, statistics, sys
t = json.load(open(sys.argv[1]))
name, bw, bo = sys.argv[2:5]
cw, co, iw, io, fw, fo, pw, po, lw, lo = sys.argv[5:15]
w, o = t[bw], t[bo]
mw, mo = statistics.median(w), statistics.median(o)
sw, so = max(w) - min(w), max(o) - min(o)
gain = mo - mw
verdict = "yes" if gain > max(sw, so) else "no"
# The same difference taken within each round (both builds ran minutes
# apart at most): the median and range of the rounds' differences.
d = sorted(b - a for a, b in zip(w, o))
paired = "%.3f (%.3f..%.3f)" % (statistics.median(d), d[0], d[-1])
print("%-13s %-4s %6.3f (%.3f)  %-4s %6.3f (%.3f)  %7.3f %5s  %-23s %8s %13s %8s %10s %10s" % (
    name, bw, mw, sw, bo, mo, so, gain, verdict, paired, cw + "/" + co,
    "%.0fk/%.0fk" % (int(iw or 0) / 1000, int(io or 0) / 1000), fw + "/" + fo, pw + "/" + po, lw + "/" + lo))
PY
done
echo
echo "with/without: the builds' median of $ROUNDS round medians (spread: lowest to highest round);"
echo "gain: without less with, ms (positive: the piece saves time); pays: yes when the gain is"
echo "larger than the larger spread; paired: the median of the rounds' own differences (without"
echo "less with in the same round) and their range. calls: system calls with/without (strace -c -f,"
echo "fewest of 5);"
echo "instructions (callgrind), minor page faults (time -v), the peak memory of the submission"
echo "and of a 1 MiB post in 70-character lines (time -v, largest of 3), each with/without."
echo
echo "round medians, ms:"
/usr/bin/python3 -c "
import json, sys
for b, v in json.load(open(sys.argv[1])).items():
    print('  %-4s %s' % (b, ' '.join('%.3f' % x for x in v)))" "$T/times"
