#!/usr/bin/env bash
# Benchmark postvane.cgi against a do-nothing baseline, side by side:
#   (a) one CGI run that fails the required-field check (no network)
#   (b) one complete submission to a fast local SMTP sink (smtp-sink)
#   (c) throughput through lighttpd at 1, 8 and 32 concurrent clients
# Prints median wall times (hyperfine), instructions (callgrind, with the
# part spent outside main: start-up and exit), peak memory (/usr/bin/time -v)
# and the ratios program/baseline.  Unless VARIANTS=0 it also builds and
# measures the program linked two other ways (dynamically, and with only
# libstdc++ and libgcc static) and the variant that sends the mail line by
# line with Nagle's algorithm on (POSTVANE_SMTP_LINE_WRITES), for the
# linking and Nagle figures. It also counts system calls (strace -c -f),
# minor page faults, times three hostile bodies (1 MiB of '&', 100,000
# distinct names, one name 200,000 times) with their peak memory, runs the
# baseline against itself (A/A: the noise of the machine) and says which
# of the targets (times, throughput, the hostile bodies' peaks) are met.
# QUICK=1 gives a short run (fewer runs and requests, no linking variants)
# for a first look.
# Everything runs on loopback and is bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

QUICK=${QUICK:-0}
if [ "$QUICK" != 0 ]; then
  RUNS=${RUNS:-40} AB_REQUESTS=${AB_REQUESTS:-300} VARIANTS=${VARIANTS:-0} AB_ROUNDS=${AB_ROUNDS:-1}
fi
RUNS=${RUNS:-300}
AB_REQUESTS=${AB_REQUESTS:-2000}
VARIANTS=${VARIANTS:-1}

need=()
for tool in hyperfine valgrind lighttpd ab smtp-sink strace pgrep; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || need+=("$tool")
done
[ -x /usr/bin/time ] || need+=(time)
# The build's packages, and the Debian package of each tool not found.
pkgs=(cmake ninja-build g++ libssl-dev)
for t in "${need[@]}"; do
  case $t in
    ab) pkgs+=(apache2-utils) ;;
    smtp-sink) pkgs+=(postfix) ;;
    pgrep) pkgs+=(procps) ;;
    *) pkgs+=("$t") ;;
  esac
done
. scripts/lib/apt.sh
pv_apt_install "${pkgs[@]}"
SMTP_SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

. bench/lib.sh
pv_bench_release pvbench
if [ "$VARIANTS" != 0 ]; then
  # The same release build linked otherwise, and the line-by-line mail.
  cmake --preset release -B build/bench-dynamic -DPOSTVANE_STATIC=OFF >/dev/null
  cmake --preset release -B build/bench-semistatic -DPOSTVANE_STATIC=OFF \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc" >/dev/null
  cmake --preset release -B build/bench-linewrites -DPOSTVANE_SMTP_LINE_WRITES=ON >/dev/null
  for v in dynamic semistatic linewrites; do cmake --build build/bench-$v --target postvane.cgi >/dev/null; done
fi

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

gcc -O2 -static -o "$T/baseline" bench/baseline.c
gcc -O2 -static -DBASELINE_SMTP -o "$T/baseline_smtp" bench/baseline.c

smtp_port=$(free_port)
"$SMTP_SINK" -u root 127.0.0.1:"$smtp_port" 256 >/dev/null 2>&1 &
pids+=($!)

# An installed tree, made by the program's own installer (whose exit status
# is 0 when it completed). The web directory is the web server's user's (a
# web directory of root's is refused), and that user can reach the tree.
mkdir -p "$T/www" "$T/cgi-bin"
chmod 755 "$T"
if [ "$(id -u)" -eq 0 ]; then
  chown "$(id -u www-data 2>/dev/null || id -u nobody):$(id -g www-data 2>/dev/null || id -g nobody)" "$T/www"
fi
(cd "$T" && cp "$prog" postvane.cgi && printf '%s\n' "127.0.0.1:$smtp_port" owner@example.org "" \
  bounce@example.org "" "" "$T/work" "$T/cgi-bin" "$T/www" | ./postvane.cgi -install >/dev/null) ||
  { echo "installation failed" >&2; exit 1; }
for b in baseline baseline_smtp; do cp "$T/$b" "$T/cgi-bin/$b.cgi"; done
if [ "$VARIANTS" != 0 ]; then
  # Each variant runs from the same cgi-bin with the same settings.
  for v in dynamic semistatic linewrites; do
    cp "build/bench-$v/postvane.cgi" "$T/cgi-bin/pv_$v.cgi"
  done
fi

good='email=visitor%40example.org&name=Visitor&message=Hello%0D%0Athis+is+line+two%0D%0Aand+three'
bad='email=visitor%40example.org&name=Visitor&message='
printf '%s' "$good" >"$T/good.body"
printf '%s' "$bad" >"$T/bad.body"
# A 100 KB message in lines of about 60 characters, once plain ASCII (sent
# 7bit) and once UTF-8 with a UTF-8 name (quoted-printable and encoded-words):
# the difference is what the encoding costs.
/usr/bin/python3 - "$T" <<'PY'
import sys, urllib.parse
for name, who, unit in (("ascii100k", "Visitor", "Greetings from Cologne, a plain ASCII line of about the same. "),
                        ("utf8100k", "Zo\u00eb Bront\u00eb", "Gr\u00fc\u00dfe aus K\u00f6ln, \u674e\u5c0f\u9f99 \U0001F642 \u2014 na\u00efve caf\u00e9, d\u00e9j\u00e0 vu. ")):
    msg = ""
    while len(msg.encode()) < 100 * 1024:
        msg += unit + "\r\n"
    with open("%s/%s.body" % (sys.argv[1], name), "w") as f:
        f.write("email=visitor%40example.org&name=" + urllib.parse.quote_plus(who) + "&message=" + urllib.parse.quote_plus(msg))
PY

cgienv() { # body-file -> env assignments of one POST
  echo "GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=$(stat -c %s "$1") BASELINE_REC=$T/baseline.rec BASELINE_SMTP=127.0.0.1:$smtp_port"
}

declare -A median instr outside peak hwm faults calls

# hyperfine -N cannot redirect standard input, so each run goes through a
# tiny wrapper that does; the wrapper is the same for both sides.
cat >"$T/feed.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char **argv) {
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) return 111;
  execv(argv[2], argv + 2);
  return 112;
}
C
gcc -O2 -static -o "$T/feed" "$T/feed.c"
measure_fed() { # name body-file program
  local name=$1 body=$2 exe=$3 envs
  envs=$(cgienv "$body")
  # The CGI variables are exported and the run starts in the cgi-bin
  # directory, so hyperfine starts only the static wrapper and the program.
  # postvane.cgi ends every CGI run with status 1, success or not.
  (cd "$T/cgi-bin" && export $envs && hyperfine -N -i --warmup 20 --runs "$RUNS" --export-json "$T/$name.json" \
    "$T/feed $body $exe" >/dev/null 2>"$T/$name.hf") || { cat "$T/$name.hf" >&2; exit 1; }
  median[$name]=$(/usr/bin/python3 -c "import json; print('%.3f' % (json.load(open('$T/$name.json'))['results'][0]['median']*1000))")
  (cd "$T/cgi-bin" && env -i $envs valgrind --tool=callgrind --callgrind-out-file="$T/$name.cg" "$exe" <"$body" >/dev/null 2>"$T/$name.vg") || true
  instr[$name]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$T/$name.vg")
  # Instructions outside main: the C library's start-up (and, linked
  # dynamically, the loader's relocations), static initialisers and exit.
  local in_main
  in_main=$(callgrind_annotate --inclusive=yes "$T/$name.cg" 2>/dev/null |
    sed -n 's/^ *\([0-9,]*\) .*[?:]main \[.*/\1/p' | head -1 | tr -d ,)
  outside[$name]=$(( ${instr[$name]:-0} - ${in_main:-0} ))
  (cd "$T/cgi-bin" && env -i $envs /usr/bin/time -v "$exe" <"$body" >/dev/null 2>"$T/$name.time") || true
  peak[$name]=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$T/$name.time")
  # The same peak read exactly: /usr/bin/time reports the kernel's running
  # count, which since Linux 6.2 is kept per processor and folded in only
  # in batches, so for a process this short it reads up to a few hundred
  # KiB low (and differently from run to run). The process's own VmHWM
  # sums the counts; it is read while strace holds the process at its
  # exit_group for a moment.
  local sp pid v
  (cd "$T/cgi-bin" && exec env -i $envs strace -qq -o /dev/null -e trace=exit_group \
    -e inject=exit_group:delay_enter=300000 "$exe" <"$body" >/dev/null 2>&1) &
  sp=$!
  hwm[$name]=
  for _ in $(seq 500); do
    pid=$(pgrep -P "$sp" | head -1) || true
    if [ -n "$pid" ]; then
      v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null) || true
      [ -n "$v" ] && hwm[$name]=$v
    elif [ -n "${hwm[$name]}" ]; then
      break
    fi
    kill -0 "$sp" 2>/dev/null || break
    sleep 0.01
  done
  wait "$sp" 2>/dev/null || true
  faults[$name]=$(sed -n 's/.*Minor (reclaiming a frame) page faults: \([0-9]*\).*/\1/p' "$T/$name.time")
  # Every system call of the process and any child it starts.
  (cd "$T/cgi-bin" && env -i $envs strace -c -f -o "$T/$name.strace" "$exe" <"$body" >/dev/null 2>&1) || true
  calls[$name]=$(awk '$NF == "total" { print $4 }' "$T/$name.strace")
}

measure_fed a_prog "$T/bad.body" "$T/cgi-bin/postvane.cgi"
measure_fed a_base "$T/bad.body" "$T/cgi-bin/baseline.cgi"
measure_fed b_prog "$T/good.body" "$T/cgi-bin/postvane.cgi"
measure_fed b_base "$T/good.body" "$T/cgi-bin/baseline_smtp.cgi"
# A/A: the same floor once more, as a separate measurement; its ratio to
# the first is what the machine's noise alone gives.
measure_fed b_base2 "$T/good.body" "$T/cgi-bin/baseline_smtp.cgi"
BASELINE_SPLIT=1 measure_fed b_split "$T/good.body" "$T/cgi-bin/baseline_smtp.cgi"
RUNS=$(( RUNS < 100 ? RUNS : 100 )) measure_fed b_ascii100k "$T/ascii100k.body" "$T/cgi-bin/postvane.cgi"
RUNS=$(( RUNS < 100 ? RUNS : 100 )) measure_fed b_utf8100k "$T/utf8100k.body" "$T/cgi-bin/postvane.cgi"
# Hostile bodies, each just under the default body limit: what no browser
# sends but anyone can. Each fails the required-field check after the
# decode, so the run is the decode and a failure page.
/usr/bin/python3 - "$T" <<'PY'
import sys
d = sys.argv[1]
open(d + "/amp.body", "w").write("&" * 1048576)
open(d + "/distinct.body", "w").write("&".join("f%d=x" % i for i in range(100000)))
open(d + "/same.body", "w").write("&".join(["a=1"] * 200000))
PY
declare -A hsize
for h in amp distinct same; do
  hsize[$h]=$(stat -c %s "$T/$h.body")
  RUNS=$(( RUNS < 30 ? RUNS : 30 )) measure_fed "h_$h" "$T/$h.body" "$T/cgi-bin/postvane.cgi"
done
if [ "$VARIANTS" != 0 ]; then
  for v in dynamic semistatic; do
    measure_fed "a_$v" "$T/bad.body" "$T/cgi-bin/pv_$v.cgi"
    measure_fed "b_$v" "$T/good.body" "$T/cgi-bin/pv_$v.cgi"
  done
  # The line-by-line variant waits about 40 ms a mail: fewer runs do.
  RUNS=$(( RUNS < 50 ? RUNS : 50 )) measure_fed b_linewrites "$T/good.body" "$T/cgi-bin/pv_linewrites.cgi"
fi

# (c) throughput through lighttpd with mod_cgi.
web_port=$(free_port)
cat >"$T/lighttpd.conf" <<CONF
server.document-root = "$T/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.errorlog = "$T/lighttpd.err"
setenv.add-environment = ("BASELINE_SMTP" => "127.0.0.1:$smtp_port", "BASELINE_REC" => "$T/baseline.rec")
server.max-connections = 256
alias.url = ("/scripts/" => "$T/cgi-bin/")
\$HTTP["url"] =~ "^/scripts/" { cgi.assign = (".cgi" => "") }
CONF
"$LIGHTTPD" -D -f "$T/lighttpd.conf" &
pids+=($!)
up=0
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$web_port") 2>/dev/null && { up=1; break; }; sleep 0.1; done
if [ "$up" != 1 ]; then
  echo "bench: lighttpd did not come up on 127.0.0.1:$web_port within 5 s; its error log:" >&2
  cat "$T/lighttpd.err" >&2 2>/dev/null || echo "(none)" >&2
  exit 1
fi

# The machine may be shared: each concurrency is measured in AB_ROUNDS
# rounds, the two sides alternating (and swapping who goes first), and the
# median round is reported with the lowest and highest.
AB_ROUNDS=${AB_ROUNDS:-5}
declare -A rps spread
for c in 1 8 32; do
  declare -A got=()
  for ((r = 0; r < AB_ROUNDS; r++)); do
    sides=(postvane baseline_smtp)
    ((r % 2)) && sides=(baseline_smtp postvane)
    for side in "${sides[@]}"; do
      out=$(ab -q -t 30 -n "$AB_REQUESTS" -c "$c" -p "$T/good.body" -T application/x-www-form-urlencoded \
        "http://127.0.0.1:$web_port/scripts/$side.cgi" 2>&1)
      got[$side]+="$(sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p' <<<"$out") "
      failed=$(sed -n 's/^Failed requests: *\([0-9]*\).*/\1/p' <<<"$out")
      [ "${failed:-0}" = 0 ] || echo "warning: $side at $c clients: $failed failed requests"
    done
  done
  for side in postvane baseline_smtp; do
    read -r rps[$side.$c] spread[$side.$c] < <(/usr/bin/python3 -c "
import statistics, sys
v = sorted(float(x) for x in sys.argv[1:])
print('%.1f' % statistics.median(v), '%.0f-%.0f' % (v[0], v[-1]))" ${got[$side]})
  done
  unset got
done

ratio() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2))"; }
echo
echo "postvane.cgi benchmark ($(date -u +%Y-%m-%d), $(nproc) cores, $RUNS runs each, static release build)"
printf '%-50s %12s %12s %8s\n' "" "postvane" "baseline" "ratio"
for s in a b; do
  label=$([ $s = a ] && echo "(a) required field missing: median ms" || echo "(b) full submission to smtp-sink: median ms")
  printf '%-50s %12s %12s %8s\n' "$label" "${median[${s}_prog]}" "${median[${s}_base]}" "$(ratio "${median[${s}_prog]}" "${median[${s}_base]}")"
  printf '%-50s %12s %12s %8s\n' "    instructions (callgrind)" "${instr[${s}_prog]}" "${instr[${s}_base]}" "$(ratio "${instr[${s}_prog]}" "${instr[${s}_base]}")"
  printf '%-50s %12s %12s %8s\n' "      of which outside main (start-up, exit)" "${outside[${s}_prog]}" "${outside[${s}_base]}" ""
  printf '%-50s %12s %12s %8s\n' "    peak memory KiB (time -v)" "${peak[${s}_prog]}" "${peak[${s}_base]}" "$(ratio "${peak[${s}_prog]}" "${peak[${s}_base]}")"
  printf '%-50s %12s %12s %8s\n' "    peak memory KiB, exact (VmHWM at exit)" "${hwm[${s}_prog]}" "${hwm[${s}_base]}" "$(ratio "${hwm[${s}_prog]}" "${hwm[${s}_base]}")"
  printf '%-50s %12s %12s %8s\n' "    minor page faults (time -v)" "${faults[${s}_prog]}" "${faults[${s}_base]}" "$(ratio "${faults[${s}_prog]}" "${faults[${s}_base]}")"
  printf '%-50s %12s %12s %8s\n' "    system calls (strace -c -f)" "${calls[${s}_prog]}" "${calls[${s}_base]}" "$(ratio "${calls[${s}_prog]}" "${calls[${s}_base]}")"
done
printf '%-50s %12s %12s %8s\n' "A/A: floor-mail against itself, median ms" "${median[b_base2]}" "${median[b_base]}" "$(ratio "${median[b_base2]}" "${median[b_base]}")"
printf '%-50s %12s %12s %8s\n' "    instructions, peak KiB, faults (second run)" "${instr[b_base2]}" "${peak[b_base2]}" "${faults[b_base2]}"
echo "hostile bodies (postvane only; limit on peak: 1.2 x body + 1024 KiB):"
printf '%-50s %12s %12s %8s\n' "" "median ms" "peak KiB" "limit"
# (peak KiB: time -v; the exact VmHWM is on the line below it)
for h in amp distinct same; do
  case $h in
    amp) label="1 MiB of '&'" ;;
    distinct) label="100,000 distinct names" ;;
    same) label="one name 200,000 times" ;;
  esac
  printf '%-50s %12s %12s %8s\n' "  $label (${hsize[$h]} bytes)" "${median[h_$h]}" "${peak[h_$h]}" "$(( hsize[$h] * 12 / 10240 + 1024 ))"
  printf '%-50s %12s %12s %8s\n' "    instructions, system calls, exact peak KiB" "${instr[h_$h]}" "${calls[h_$h]}" "${hwm[h_$h]}"
done
printf '%-50s %12s %12s %8s\n' "    baseline writing each line separately, ms" "" "${median[b_split]}" ""
for m in ascii100k utf8100k; do
  label=$([ $m = ascii100k ] && echo "100 KB ASCII text (7bit)" || echo "100 KB UTF-8 text (QP)")
  printf '%-50s %12s %12s %8s\n' "    $label: ms, instructions" "${median[b_$m]}" "${instr[b_$m]}" ""
done
if [ "$VARIANTS" != 0 ]; then
  printf '%-50s %12s %12s %8s\n' "    program writing each line (Nagle on), ms" "${median[b_linewrites]}" "${median[b_base]}" "$(ratio "${median[b_linewrites]}" "${median[b_base]}")"
  echo "linking (the release build above is fully static; dynamic libc in both of these):"
  for v in dynamic semistatic; do
    label=$([ $v = dynamic ] && echo "dynamic" || echo "static libstdc++, libgcc")
    for s in a b; do
      base=$([ $s = a ] && echo a_base || echo b_base)
      printf '%-50s %12s %12s %8s\n' "  ($s) $label: median ms" "${median[${s}_$v]}" "${median[$base]}" "$(ratio "${median[${s}_$v]}" "${median[$base]}")"
    done
    printf '%-50s %12s %12s %8s\n' "      instructions (a), outside main" "${instr[a_$v]}" "${outside[a_$v]}" ""
    printf '%-50s %12s %12s %8s\n' "      peak memory KiB (a)" "${peak[a_$v]}" "${peak[a_base]}" "$(ratio "${peak[a_$v]}" "${peak[a_base]}")"
  done
fi
for c in 1 8 32; do
  printf '%-50s %12s %12s %8s\n' "(c) lighttpd, $c clients: requests/s, median" "${rps[postvane.$c]}" "${rps[baseline_smtp.$c]}" "$(ratio "${rps[postvane.$c]}" "${rps[baseline_smtp.$c]}")"
  printf '%-50s %12s %12s %8s\n' "    lowest-highest of $AB_ROUNDS rounds" "${spread[postvane.$c]}" "${spread[baseline_smtp.$c]}" ""
done

# The targets: each line says met or NOT met with the figures it compares.
verdict() { /usr/bin/python3 -c "print('met' if ($1) else 'NOT met')"; }
target() { printf '  %-70s %s\n' "$1" "$(verdict "$2")"; }
# System calls, instructions, page faults and the typical submission's
# peak (most of it the program's pages, shared by every run) are reported
# above, not targets: the targets are what a visitor or a site sees.
echo "targets:"
target "spawn median <= 1.2 x floor-mail (${median[b_prog]} vs ${median[b_base]} ms)" "${median[b_prog]} <= 1.2 * ${median[b_base]}"
for c in 1 8 32; do
  target "lighttpd $c clients >= 0.9 x floor-mail (${rps[postvane.$c]} vs ${rps[baseline_smtp.$c]}/s)" "${rps[postvane.$c]} >= 0.9 * ${rps[baseline_smtp.$c]}"
done
target "1 MiB of '&' < 10 ms (${median[h_amp]})" "${median[h_amp]} < 10"
target "100,000 distinct names < 40 ms (${median[h_distinct]})" "${median[h_distinct]} < 40"
target "one name 200,000 times < 40 ms (${median[h_same]})" "${median[h_same]} < 40"
for h in amp distinct same; do
  target "$h: peak <= 1.2 x body + 1 MiB (${peak[h_$h]} KiB)" "${peak[h_$h]} <= ${hsize[$h]} * 1.2 / 1024 + 1024"
  target "  the same, exact (VmHWM ${hwm[h_$h]:-?} KiB)" "${hwm[h_$h]:-99999} <= ${hsize[$h]} * 1.2 / 1024 + 1024"
done
