#!/usr/bin/env bash
# What TLS costs one submission: the same complete submission (recorded,
# mailed) to the same loopback SMTP server (aiosmtpd, through
# tests/support/smtp_capture.py), once in plain text and once with
# smtp_tls starttls: EHLO, STARTTLS, the handshake with a check of the
# server's certificate against a throwaway test CA (made here by
# tests/support/make_certs.sh), EHLO again, then the mail inside TLS.
# Prints the median wall time (hyperfine) and the instructions (callgrind)
# of each, and the difference. Beside them, in the same rounds, the floor:
# bench/tls_floor.c, the least a client does for the same STARTTLS with the
# same certificate check against the same server (connect, EHLO, STARTTLS,
# the handshake, EHLO, QUIT), and the same without STARTTLS; the ratio of
# what TLS adds to each is the figure to hold (at most 1.3). The two sides take turns, round after
# round, as the machine may be shared. Loopback only; counts and times are
# bounded (RUNS runs in each of ROUNDS rounds, each run at most a few
# seconds: the session's own deadline is set).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-40}
ROUNDS=${ROUNDS:-3}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev hyperfine valgrind openssl python3-aiosmtpd

. bench/lib.sh
pv_bench_release pvtls

bash tests/support/make_certs.sh "$T/certs"

# start_server NAME OPTIONS... - the capture server in the background; its
# port in port[NAME] once it listens (it prints the port on a line).
declare -A port
start_server() {
  local name=$1
  shift
  mkdir -p "$T/mail.$name"
  /usr/bin/python3 tests/support/smtp_capture.py "$@" "$T/mail.$name" >"$T/port.$name" 2>"$T/server.$name.err" &
  pids+=($!)
  local i
  for ((i = 0; i < 200; i++)); do
    if grep -q '^[0-9][0-9]*$' "$T/port.$name" 2>/dev/null; then
      port[$name]=$(head -1 "$T/port.$name")
      return 0
    fi
    sleep 0.05
  done
  echo "tls.sh: the $name server did not start" >&2
  cat "$T/server.$name.err" >&2
  exit 1
}
# The same server software both times; only the TLS one has a certificate
# (and so offers STARTTLS).
start_server plain
start_server tls --cert "$T/certs/good.pem" --key "$T/certs/good.key"

for side in plain tls; do
  pv_bench_side "$side" "127.0.0.1:${port[$side]}"
  echo "smtp_timeout 10" >>"$T/$side/postvane.ini"
done
printf 'smtp_tls starttls\nsmtp_ca_file %s\n' "$T/certs/ca.pem" >>"$T/tls/postvane.ini"

good='email=visitor%40example.org&name=Visitor&message=Hello%0D%0Athis+is+line+two%0D%0Aand+three'
printf '%s' "$good" >"$T/good.body"
cgi=(GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi
  CONTENT_TYPE=application/x-www-form-urlencoded "CONTENT_LENGTH=${#good}")

# hyperfine -N cannot redirect standard input: a tiny wrapper does, the
# same for both sides.
cat >"$T/feed.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char **argv) {
  (void)argc;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) return 111;
  execv(argv[2], argv + 2);
  return 112;
}
C
gcc -O2 -static -o "$T/feed" "$T/feed.c"
# The floor, linked the same way as the program (statically, the same
# OpenSSL).
gcc -O2 -static -o "$T/tls_floor" bench/tls_floor.c -lssl -lcrypto -lpthread 2>"$T/floor.ld" ||
  { cat "$T/floor.ld" >&2; exit 1; }
floor=("$T/tls_floor" 127.0.0.1 "${port[tls]}" "$T/certs/ca.pem")
"${floor[@]}" || { echo "tls.sh: the minimal client failed" >&2; exit 1; }

# One run of each first: a side that does not mail would measure nothing.
for side in plain tls; do
  (cd "$T/$side" && env -i "${cgi[@]}" ./postvane.cgi <"$T/good.body" >"$T/$side.first" 2>&1) || true
  if ! grep -q '^Sent' "$T/$side.first"; then
    echo "tls.sh: the $side submission failed:" >&2
    cat "$T/$side.first" >&2
    tail -5 "$T/$side/work/postvane.log" >&2 || true
    exit 1
  fi
done

declare -A median instr
measure() { # side round -> appends the round's median to median[side]
  local side=$1 r=$2
  (cd "$T/$side" && export "${cgi[@]}" &&
    hyperfine -N -i --warmup 5 --runs "$RUNS" --export-json "$T/$side.$r.json" \
      "$T/feed $T/good.body ./postvane.cgi" >/dev/null 2>"$T/$side.hf") ||
    { cat "$T/$side.hf" >&2; exit 1; }
  median[$side]+="$(/usr/bin/python3 -c "import json; print(json.load(open('$T/$side.$r.json'))['results'][0]['median']*1000)") "
}
measure_floor() { # mode round -> appends the round's median to median[floor_mode]
  local mode=$1 r=$2
  hyperfine -N -i --warmup 5 --runs "$RUNS" --export-json "$T/floor_$mode.$r.json" \
    "${floor[*]} $mode" >/dev/null 2>"$T/floor.hf" || { cat "$T/floor.hf" >&2; exit 1; }
  median[floor_$mode]+="$(/usr/bin/python3 -c "import json; print(json.load(open('$T/floor_$mode.$r.json'))['results'][0]['median']*1000)") "
}
for ((r = 0; r < ROUNDS; r++)); do
  for side in plain tls; do measure "$side" "$r"; done
  for mode in plain tls; do measure_floor "$mode" "$r"; done
done
for mode in plain tls; do
  valgrind --tool=callgrind --callgrind-out-file="$T/floor_$mode.cg" "${floor[@]}" "$mode" \
    >/dev/null 2>"$T/floor_$mode.vg" || true
  instr[floor_$mode]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$T/floor_$mode.vg" | tail -1)
  median[floor_$mode]=$(/usr/bin/python3 -c "import statistics, sys; print('%.3f' % statistics.median(float(x) for x in sys.argv[1:]))" ${median[floor_$mode]})
done
for side in plain tls; do
  (cd "$T/$side" && env -i "${cgi[@]}" valgrind --tool=callgrind --callgrind-out-file="$T/$side.cg" \
    ./postvane.cgi <"$T/good.body" >/dev/null 2>"$T/$side.vg") || true
  instr[$side]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$T/$side.vg" | tail -1)
  median[$side]=$(/usr/bin/python3 -c "import statistics, sys; print('%.3f' % statistics.median(float(x) for x in sys.argv[1:]))" ${median[$side]})
done

mailed_plain=$(find "$T/mail.plain" -name 'msg*.eml' | wc -l)
mailed_tls=$(find "$T/mail.tls" -name 'msg*.eml' | wc -l)
tls_logged=$(grep -c 'smail: TLS started with' "$T/tls/work/postvane.log" || true)
echo
echo "TLS cost ($(date -u +%Y-%m-%d), $(nproc) cores, $ROUNDS rounds of $RUNS runs each, static release build, aiosmtpd on loopback)"
printf '%-44s %12s %14s\n' "" "median ms" "instructions"
printf '%-44s %12s %14s\n' "complete submission, plain SMTP" "${median[plain]}" "${instr[plain]}"
printf '%-44s %12s %14s\n' "... with STARTTLS and the certificate check" "${median[tls]}" "${instr[tls]}"
/usr/bin/python3 -c "print('%-44s %12.3f %14d' % ('difference: what TLS adds', ${median[tls]} - ${median[plain]}, ${instr[tls]:-0} - ${instr[plain]:-0}))"
printf '%-44s %12s %14s\n' "minimal client, EHLO and QUIT in plain text" "${median[floor_plain]}" "${instr[floor_plain]}"
printf '%-44s %12s %14s\n' "... with STARTTLS and the certificate check" "${median[floor_tls]}" "${instr[floor_tls]}"
/usr/bin/python3 -c "print('%-44s %12.3f %14d' % ('difference: what TLS adds to it', ${median[floor_tls]} - ${median[floor_plain]}, ${instr[floor_tls]:-0} - ${instr[floor_plain]:-0}))"
/usr/bin/python3 -c "
ms = (${median[tls]} - ${median[plain]}) / max(1e-9, ${median[floor_tls]} - ${median[floor_plain]})
ins = (${instr[tls]:-0} - ${instr[plain]:-0}) / max(1, ${instr[floor_tls]:-0} - ${instr[floor_plain]:-0})
print('%-44s %11.2fx %13.2fx' % ('what TLS adds, program / minimal client', ms, ins))"
echo "messages received: $mailed_plain plain, $mailed_tls over TLS (sessions that logged TLS: $tls_logged)"
