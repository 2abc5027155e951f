#!/usr/bin/env bash
# What a submission costs with its state in PostgreSQL instead of files, on
# a server of the benchmark's own on a Unix socket
# (tests/support/pg_server.sh), for the release-db build:
#   (a) one CGI submission (recorded; the mail server refuses at once, so
#       the mail stage costs the same everywhere), timed by hyperfine:
#         files          the record file (no database setting)
#         trust          the database, the role trusted on the socket
#         scram          the database, a SCRAM password (password file)
#         pgbouncer      through Debian's pgbouncer (transaction pooling) on
#                        a Unix socket, trusted there; pgbouncer logs in to
#                        the server as the trusted role
#       and a run without the database setting of this build and of the
#       build before libpq was loaded on demand (linked as before: every
#       library named at link time loaded at start), which is what a site
#       without a database pays for the store being built in;
#   (b) throughput through lighttpd (mod_cgi), ab with 32 clients and N
#       posts, for files, trust and pgbouncer, with the records counted
#       afterwards.
# Loopback and Unix sockets only; counts and times are bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-300}
POSTS=${POSTS:-2000}
CLIENTS=${CLIENTS:-32}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev libpq-dev pkg-config postgresql pgbouncer hyperfine lighttpd \
  apache2-utils util-linux

cmake --preset release-db >/dev/null && cmake --build --preset release-db --target postvane.cgi >/dev/null
prog=$top/build/release-db/postvane.cgi
# The same program linked as the release-db build was before: libpq named
# on the link line, so loaded at every start.
cmake -S . -B build/release-db-linked --preset release-db \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed $(pkg-config --libs libpq)" >/dev/null
cmake --build build/release-db-linked --target postvane.cgi >/dev/null

T=$(mktemp -d /tmp/pvdb.XXXXXX)
chmod 711 "$T"
pids=()
. tests/support/pg_server.sh
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pv_pg_stop
  rm -rf "$T"
}
trap cleanup EXIT
pv_pg_start "$T/pg"
sock=$T/pg
admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$sock" -U pvadmin -d postvane "$@" >/dev/null; }

# The schema, and a role trusted on the socket beside the SCRAM one.
PGPASSWORD=$PV_PG_OWNER_PASSWORD "$prog" -install-database "$PV_PG_OWNER" >/dev/null
admin <<'SQL'
CREATE ROLE pvlocal LOGIN;
GRANT USAGE ON SCHEMA pv TO pvlocal;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA pv TO pvlocal;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA pv TO pvlocal;
ALTER ROLE pvlocal SET search_path = pv;
SQL
{ printf 'local all pvlocal trust\n'; pv_pg_as cat "$T/pg/data/pg_hba.conf"; } >"$T/hba"
pv_pg_as tee "$T/pg/data/pg_hba.conf" <"$T/hba" >/dev/null
admin -c 'SELECT pg_reload_conf()'

# pgbouncer on a socket of its own, as the server's user (it will not run
# as root): clients trusted, the server logged in to as pvlocal.
mkdir -p "$T/bouncer"
cat >"$T/bouncer/pgbouncer.ini" <<EOF
[databases]
postvane = host=$sock port=5432 dbname=postvane user=pvlocal
[pgbouncer]
listen_addr =
listen_port = 6432
unix_socket_dir = $T/bouncer
auth_type = trust
auth_file = $T/bouncer/users
pool_mode = transaction
max_client_conn = 200
default_pool_size = 20
ignore_startup_parameters = options
logfile = $T/bouncer/pgbouncer.log
pidfile =
EOF
printf '"pvlocal" ""\n' >"$T/bouncer/users"
[ "$(id -u)" -eq 0 ] && chown -R postgres: "$T/bouncer"
as=()
[ "$(id -u)" -eq 0 ] && as=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
"${as[@]}" /usr/sbin/pgbouncer "$T/bouncer/pgbouncer.ini" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$T/bouncer/.s.PGSQL.6432" ] && break; sleep 0.05; done

printf '%s\n' "$PV_PG_WEB_PASSWORD" >"$T/web.pw"
chmod 600 "$T/web.pw"
declare -A extra=(
  [files]=""
  [trust]="database host=$sock port=5432 dbname=postvane user=pvlocal"
  [scram]="database $PV_PG_WEB
database_password_file $T/web.pw"
  [pgbouncer]="database host=$T/bouncer port=6432 dbname=postvane user=pvlocal"
  [linked]=""
)
side() {
  mkdir -p "$T/$1/work"
  cp "${2:-$prog}" "$T/$1/postvane.cgi"
  printf 'Sent ||error||\n' >"$T/$1/work/sent.htm"
  printf 'Failed ||error||\n' >"$T/$1/work/failed.htm"
  printf 'host 127.0.0.1:9\nwork %s\nto owner@example.org\nbounce bounce@example.org\nfrom_field email\n' \
    "$T/$1/work" >"$T/$1/postvane.ini"
  printf 'store_fields email,message,name\nrequired email,message\n%s\n' "${extra[$1]}" >>"$T/$1/postvane.ini"
}
for s in files trust scram pgbouncer; do side $s; done
side linked "$top/build/release-db-linked/postvane.cgi"

body='email=visitor%40example.org&name=A+Visitor&message=Hello%2C%0D%0AI+would+like+to+know+more.%0D%0ARegards'
printf '%s' "$body" >"$T/body"
echo "== one submission, recorded (the mail refused at once): $RUNS runs each"
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg); PostgreSQL $(pv_pg_as "$(pv_pg_bindir)/postgres" --version | awk '{print $3}'), pgbouncer $(/usr/sbin/pgbouncer --version | head -1 | awk '{print $2}'))"
export REQUEST_METHOD=POST CONTENT_LENGTH=${#body} CONTENT_TYPE=application/x-www-form-urlencoded \
  SCRIPT_NAME=/cgi-bin/postvane.cgi REMOTE_ADDR=192.0.2.1
# records NAME - the records NAME's runs left (warm-up runs included), and
# none left for the next.
records() {
  if [ "$1" = files ] || [ "$1" = linked ]; then
    grep -c -- '--RECORD-ENDS' "$T/$1/work/postvane.rec" 2>/dev/null || true
    : >"$T/$1/work/postvane.rec"
  else
    psql -X -At -h "$sock" -U pvadmin -d postvane -c "SELECT count(*) FROM pv.postvane_submission"
    admin -c 'TRUNCATE pv.postvane_submission'
  fi
}
for s in files trust scram pgbouncer linked; do
  # Through the shell, for the body on standard input; hyperfine takes the
  # shell's own start-up off the figures.
  (cd "$T/$s" && hyperfine -i -w 20 -r "$RUNS" --style basic -n "$s" "./postvane.cgi <$T/body" 2>&1 |
    grep -E '^(Benchmark|  Time|  Range)')
  echo "  records: $(records $s) of $((RUNS + 20)) runs"
done
unset REQUEST_METHOD CONTENT_LENGTH CONTENT_TYPE SCRIPT_NAME REMOTE_ADDR

echo
echo "== through lighttpd: $POSTS posts, $CLIENTS at once (ab)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$T/lighttpd.conf" <<EOF
server.document-root = "$T"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_alias", "mod_cgi")
server.errorlog = "$T/lighttpd.err"
server.max-connections = 256
alias.url = ("/files/" => "$T/files/", "/trust/" => "$T/trust/", "/pgbouncer/" => "$T/pgbouncer/")
\$HTTP["url"] =~ "^/(files|trust|pgbouncer)/" { cgi.assign = (".cgi" => "") }
EOF
/usr/sbin/lighttpd -D -f "$T/lighttpd.conf" &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
for round in 1 2; do
  for s in files trust pgbouncer; do
    rps=$(ab -q -n "$POSTS" -c "$CLIENTS" -s 30 -p "$T/body" -T application/x-www-form-urlencoded \
      "http://127.0.0.1:$port/$s/postvane.cgi" 2>/dev/null | awk '/^Requests per second/ {print $4}')
    rec=$(records $s)
    printf 'round %d %-10s %8s posts/s  (%s records)\n' "$round" "$s" "$rps" "$rec"
  done
done
