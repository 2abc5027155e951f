#!/usr/bin/env bash
# What the PostgreSQL store costs, on a server of the benchmark's own on a
# Unix socket (tests/support/pg_server.sh):
#   (a) each statement of lib/pgstate on one warm connection, the
#       connection itself, the first call in a new session, and a CGI run's
#       whole share (connect, rate + used + record in one transaction,
#       close): median, 10th and 90th percentile of RUNS (bench/pg_bench.cc)
#   (b) a CGI run that touches no database (a post missing its required
#       field: no mail, no state), timed by hyperfine for the program as
#       released (static, no libpq), the release-db build (dynamic; the
#       linker drops libpq while nothing calls it), and that build linked
#       with libpq loaded but never called (--no-as-needed): what the
#       library costs a run that does not use it.
# Loopback and Unix sockets only; counts and times are bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-1000}
CGI_RUNS=${CGI_RUNS:-300}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev libpq-dev pkg-config postgresql hyperfine util-linux

cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset release-db >/dev/null && cmake --build --preset release-db --target postvane.cgi pg_bench >/dev/null
# The same build with every library named on the link line loaded at start.
cmake -S . -B build/release-db-linked --preset release-db -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed >/dev/null
cmake --build build/release-db-linked --target postvane.cgi >/dev/null

T=$(mktemp -d /tmp/pvpgb.XXXXXX)
chmod 711 "$T"  # the server's user passes through to its directory
. tests/support/pg_server.sh
cleanup() { pv_pg_stop; rm -rf "$T"; }
trap cleanup EXIT
pv_pg_start "$T/pg"

echo "== statements on a Unix socket ($RUNS runs each; PostgreSQL $(pv_pg_as "$(pv_pg_bindir)/postgres" --version | awk '{print $3}'))"
PV_PG_TRUST="host=$T/pg port=5432 user=pvadmin dbname=postvane" \
  build/release-db/pg_bench "$PV_PG_WEB" "$PV_PG_OWNER" "$RUNS"

echo
echo "== a CGI run without the database ($CGI_RUNS runs each)"
for v in release release-db release-db-linked; do
  mkdir -p "$T/$v/work"
  cp "build/$v/postvane.cgi" "$T/$v/postvane.cgi"
  printf 'Sent ||error||\n' >"$T/$v/work/sent.htm"
  printf 'Failed ||error||\n' >"$T/$v/work/failed.htm"
  printf 'work %s\nto owner@example.org\nfrom_field email\nstore_fields email,message\nrequired email,message\nhost 127.0.0.1:9\n' \
    "$T/$v/work" >"$T/$v/postvane.ini"
  printf '%-18s needs: %s\n' "$v" "$(readelf -d "$T/$v/postvane.cgi" | grep -c NEEDED) shared libraries, $(ldd "$T/$v/postvane.cgi" 2>/dev/null | grep -c '=>') loaded"
done
export REQUEST_METHOD=POST CONTENT_LENGTH=0 CONTENT_TYPE=application/x-www-form-urlencoded SCRIPT_NAME=/cgi-bin/postvane.cgi
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg); the program's exit status is 1 in every CGI outcome)"
for v in release release-db release-db-linked; do
  # Run in the program's directory (it reads postvane.ini there), without a
  # shell in between.
  (cd "$T/$v" && hyperfine -N -i -w 20 -r "$CGI_RUNS" --style basic -n "$v" ./postvane.cgi 2>&1 |
    grep -E '^(Benchmark|  Time|  Range)')
done
