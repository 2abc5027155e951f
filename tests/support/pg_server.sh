# tests/support/pg_server.sh - a PostgreSQL server of a script's own, for
# the benchmark and whole-program tests (the C++ tests use pg_server.h,
# which makes the same site). Sourced:
#
#   . tests/support/pg_server.sh
#   pv_pg_start DIR      initdb into DIR/data, postgres on a Unix socket in
#                        DIR only (no TCP), the database "postvane" with the
#                        schema pv and the roles pvowner (owns pv) and pvweb
#                        (SELECT/INSERT/UPDATE/DELETE on pv's tables), each
#                        with search_path pv and a SCRAM password; sets
#                        PV_PG_PID, PV_PG_WEB (pvweb's connection string),
#                        PV_PG_OWNER (pvowner's), PV_PG_WEB_PASSWORD and
#                        PV_PG_OWNER_PASSWORD
#   pv_pg_stop           fast shutdown by PV_PG_PID, waited for (at most 20 s)
#
# DIR must be short (the socket's path is limited to 107 bytes) and its
# parents searchable by the server's user. As root,
# DIR is given to the user postgres and the server runs as that user
# (PostgreSQL refuses to run as root). The server binaries come from
# $PV_PG_BINDIR or the newest /usr/lib/postgresql/*/bin.

pv_pg_bindir() {
  if [ -n "${PV_PG_BINDIR:-}" ]; then echo "$PV_PG_BINDIR"; return; fi
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1
}

pv_pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"
  else
    "$@"
  fi
}

pv_pg_start() {
  local dir=$1 bin
  bin=$(pv_pg_bindir)
  [ -x "$bin/postgres" ] || { echo "pv_pg_start: no PostgreSQL server (Debian package postgresql)" >&2; return 1; }
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  pv_pg_as "$bin/initdb" -D "$dir/data" -U pvadmin -A trust -E UTF8 --locale=C --no-sync --no-instructions \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  printf 'local all pvadmin trust\nlocal all all scram-sha-256\n' | pv_pg_as tee "$dir/data/pg_hba.conf" >/dev/null
  # Started directly (not through a function, which would run in a shell of
  # its own), so that $! is the postmaster itself: setpriv execs it.
  local as=()
  [ "$(id -u)" -eq 0 ] && as=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
  "${as[@]}" "$bin/postgres" -D "$dir/data" -k "$dir" -c listen_addresses= -c port=5432 \
    -c max_connections=120 >"$dir/server.log" 2>&1 &
  PV_PG_PID=$!
  local i
  for i in $(seq 1 300); do
    psql -X -q -h "$dir" -U pvadmin -d postgres -c 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$PV_PG_PID" 2>/dev/null || { cat "$dir/server.log" >&2; return 1; }
    sleep 0.1
  done
  PV_PG_WEB_PASSWORD=bench-web-pw PV_PG_OWNER_PASSWORD=bench-owner-pw
  psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -U pvadmin -d postgres -c 'CREATE DATABASE postvane' >/dev/null
  psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -U pvadmin -d postvane >/dev/null <<SQL
CREATE ROLE pvowner LOGIN PASSWORD '$PV_PG_OWNER_PASSWORD';
CREATE ROLE pvweb LOGIN PASSWORD '$PV_PG_WEB_PASSWORD';
CREATE SCHEMA pv AUTHORIZATION pvowner;
GRANT USAGE ON SCHEMA pv TO pvweb;
ALTER DEFAULT PRIVILEGES FOR ROLE pvowner IN SCHEMA pv GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO pvweb;
ALTER DEFAULT PRIVILEGES FOR ROLE pvowner IN SCHEMA pv GRANT USAGE ON SEQUENCES TO pvweb;
ALTER ROLE pvowner SET search_path = pv;
ALTER ROLE pvweb SET search_path = pv;
SQL
  PV_PG_WEB="host=$dir port=5432 user=pvweb dbname=postvane"
  PV_PG_OWNER="host=$dir port=5432 user=pvowner dbname=postvane"
  export PV_PG_PID PV_PG_WEB PV_PG_OWNER PV_PG_WEB_PASSWORD PV_PG_OWNER_PASSWORD
}

pv_pg_stop() {
  [ -n "${PV_PG_PID:-}" ] || return 0
  kill -INT "$PV_PG_PID" 2>/dev/null || true
  local i
  for i in $(seq 1 200); do
    kill -0 "$PV_PG_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$PV_PG_PID" 2>/dev/null || true
  wait "$PV_PG_PID" 2>/dev/null || true
  PV_PG_PID=
}
