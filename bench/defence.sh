#!/usr/bin/env bash
# What the spam defence costs one submission: the same complete submission
# (recorded, mailed to smtp-sink on loopback) with no defence setting and
# with every defence on (honeypot, origins with an Origin header, rate_limit
# and rate_limit_total, challenge with a fresh solved payload each run).
# Prints the median wall time (hyperfine), the instructions (callgrind) and
# the system calls (strace, the program's own from its execve on) of each,
# and the differences. Each run gets its own body file and client
# address through a small wrapper, so no run replays a challenge or meets a
# per-address limit. Loopback only; counts and times are bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-200}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev hyperfine valgrind strace postfix # postfix: smtp-sink
SMTP_SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)

. bench/lib.sh
pv_bench_release pvdefence

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$SMTP_SINK" -u root 127.0.0.1:"$port" 256 >/dev/null 2>&1 &
pids+=($!)

# Two sites side by side, differing only in the defence settings.
for side in none cheap all; do
  pv_bench_side "$side" "127.0.0.1:$port"
done
for side in cheap all; do
  printf 'honeypot website\norigins http://127.0.0.1:7080\nrate_limit 1000/1\nrate_limit_total 1000/1\n' \
    >>"$T/$side/postvane.ini"
done
printf 'challenge yes\nchallenge_max 1000\n' >>"$T/all/postvane.ini"

# The wrapper: run number n (a counter file) reads body n and posts from
# address 10.0.x.y, then starts the program.
cat >"$T/feed.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv) {
  (void)argc;
  int c = open(argv[1], O_RDWR | O_CREAT, 0600);
  char buf[32] = {0};
  long n = 0;
  if (c >= 0 && read(c, buf, sizeof buf - 1) > 0) n = atol(buf);
  int len = snprintf(buf, sizeof buf, "%ld\n", n + 1);
  if (c < 0 || pwrite(c, buf, (size_t)len, 0) != len) return 110;
  close(c);
  char path[4096], addr[64], cl[64];
  snprintf(path, sizeof path, "%s/%ld.body", argv[2], n);
  int fd = open(path, O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) return 111;
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  snprintf(addr, sizeof addr, "10.0.%ld.%ld", (n / 250) % 250, n % 250 + 1);
  snprintf(cl, sizeof cl, "%ld", (long)size);
  setenv("REMOTE_ADDR", addr, 1);
  setenv("CONTENT_LENGTH", cl, 1);
  execv(argv[3], argv + 3);
  return 112;
}
C
gcc -O2 -static -o "$T/feed" "$T/feed.c"

ROUNDS=${ROUNDS:-5}
total=$(((RUNS + 10) * ROUNDS + 12)) # and 1 for callgrind, 5 for strace
good='email=visitor%40example.org&name=Visitor&message=Hello%0D%0Athis+is+line+two%0D%0Aand+three'
mkdir -p "$T/none/bodies" "$T/cheap/bodies" "$T/all/bodies"
for ((i = 0; i < total; i++)); do
  printf '%s' "$good" >"$T/none/bodies/$i.body"
  printf '%s&website=' "$good" >"$T/cheap/bodies/$i.body"
done
# One solved challenge per run, fetched from the program itself.
(cd "$T/all" && /usr/bin/python3 - "$total" "$good" <<'PY'
import base64, hashlib, json, os, subprocess, sys
n, good = int(sys.argv[1]), sys.argv[2]
env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "QUERY_STRING": "challenge",
       "SCRIPT_NAME": "/scripts/postvane.cgi"}
for i in range(n):
    out = subprocess.run(["./postvane.cgi"], env=env, capture_output=True, timeout=10).stdout.decode()
    c = json.loads(out.split("\n\n", 1)[1])
    for k in range(c["maxnumber"] + 1):
        if hashlib.sha256((c["salt"] + str(k)).encode()).hexdigest() == c["challenge"]:
            break
    p = dict(algorithm=c["algorithm"], challenge=c["challenge"], number=k, salt=c["salt"],
             signature=c["signature"])
    payload = base64.b64encode(json.dumps(p).encode()).decode()
    from urllib.parse import quote
    with open(f"bodies/{i}.body", "w") as f:
        f.write(good + "&website=&altcha=" + quote(payload, safe=""))
PY
)

ROUNDS=${ROUNDS:-5}
declare -A median instr calls
measure() { # side round -> appends the round's median to median[side]
  local side=$1 r=$2
  (cd "$T/$side" && export GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
    CONTENT_TYPE=application/x-www-form-urlencoded HTTP_ORIGIN=http://127.0.0.1:7080 &&
    hyperfine -N -i --warmup 10 --runs "$RUNS" --export-json "$T/$side.$r.json" \
      "$T/feed $T/$side/counter $T/$side/bodies ./postvane.cgi" >/dev/null 2>"$T/$side.hf") ||
    { cat "$T/$side.hf" >&2; exit 1; }
  median[$side]+="$(/usr/bin/python3 -c "import json; print(json.load(open('$T/$side.$r.json'))['results'][0]['median']*1000)") "
}
count_instr() { # side
  local side=$1
  (cd "$T/$side" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
    HTTP_ORIGIN=http://127.0.0.1:7080 valgrind --tool=callgrind --trace-children=yes \
    --callgrind-out-file="$T/$side.%p.cg" \
    "$T/feed" "$T/$side/counter" "$T/$side/bodies" ./postvane.cgi >/dev/null 2>"$T/$side.vg") || true
  instr[$side]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$T/$side.vg" | tail -1)
}
count_calls() { # side: the calls made from the program's execve on (the wrapper's own left out);
  # the fewest of 5 runs, since a run that finds the sink's reply not yet
  # there makes 3 more calls (a log line, a poll, a read) for each such reply
  local side=$1 i n best=
  for ((i = 0; i < 5; i++)); do
    (cd "$T/$side" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
      HTTP_ORIGIN=http://127.0.0.1:7080 strace -f -qq -o "$T/$side.strace" \
      "$T/feed" "$T/$side/counter" "$T/$side/bodies" ./postvane.cgi >/dev/null 2>&1) || true
    n=$(awk '/execve\("\.\/postvane\.cgi"/ { on = 1; next } on && !/^[0-9]+ +\+\+\+/ && !/resumed>/ { n++ } END { print n + 0 }' "$T/$side.strace")
    if [[ -z $best || $n -lt $best ]]; then best=$n; fi
  done
  calls[$side]=$best
}
# The machine may be shared: the sides take turns, round after round, and
# the median of the rounds' medians is reported. Each run uses a body of its
# own (the counter goes on across rounds), so there are enough of them.
for ((r = 0; r < ROUNDS; r++)); do
  for side in none cheap all; do measure "$side" "$r"; done
done
for side in none cheap all; do
  count_instr "$side"
  count_calls "$side"
  median[$side]=$(/usr/bin/python3 -c "import statistics, sys; print('%.3f' % statistics.median(float(x) for x in sys.argv[1:]))" ${median[$side]})
done

ok_none=$(grep -c RECORD-ENDS "$T/none/work/postvane.rec" || true)
ok_cheap=$(grep -c RECORD-ENDS "$T/cheap/work/postvane.rec" || true)
ok_all=$(grep -c RECORD-ENDS "$T/all/work/postvane.rec" || true)
refused=$(grep -c 'Refused (' "$T/all/work/postvane.log" || true)
echo
echo "spam defence cost ($(date -u +%Y-%m-%d), $(nproc) cores, $ROUNDS rounds of $RUNS runs each, static release build)"
printf '%-42s %12s %14s %8s\n' "" "median ms" "instructions" "calls"
printf '%-42s %12s %14s %8s\n' "complete submission, no defence" "${median[none]}" "${instr[none]}" "${calls[none]}"
printf '%-42s %12s %14s %8s\n' "... honeypot, origins, both rate limits" "${median[cheap]}" "${instr[cheap]}" "${calls[cheap]}"
printf '%-42s %12s %14s %8s\n' "... and the challenge: every defence on" "${median[all]}" "${instr[all]}" "${calls[all]}"
/usr/bin/python3 -c "print('%-42s %12.3f %14d %8d' % ('difference, without the challenge', ${median[cheap]} - ${median[none]}, ${instr[cheap]:-0} - ${instr[none]:-0}, ${calls[cheap]:-0} - ${calls[none]:-0}))"
/usr/bin/python3 -c "print('%-42s %12.3f %14d %8d' % ('difference, every defence', ${median[all]} - ${median[none]}, ${instr[all]:-0} - ${instr[none]:-0}, ${calls[all]:-0} - ${calls[none]:-0}))"
echo "records written: $ok_none, $ok_cheap, $ok_all (refusals logged with every defence on: $refused)"
