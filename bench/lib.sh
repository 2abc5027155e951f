# What the benchmark scripts share, sourced after `cd` to the source tree
# (top=$PWD) and the package install:
#   pv_bench_release NAME - builds the release program (prog=its path) and
#     makes the scratch directory T=/tmp/NAME.XXXXXX; every process id the
#     script appends to pids is stopped by that id, and T removed, when the
#     script ends.
#   pv_bench_side NAME HOST:PORT - $T/NAME as a cgi-bin directory: the
#     program, its settings for a plain submission (mailed to HOST:PORT) and
#     one-line templates in $T/NAME/work; a caller appends more settings.

pv_bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}

pv_bench_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  prog=$top/build/release/postvane.cgi
  T=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap pv_bench_cleanup EXIT
}

pv_bench_side() {
  mkdir -p "$T/$1/work"
  cp "$prog" "$T/$1/postvane.cgi"
  printf 'Sent ||error||\n' >"$T/$1/work/sent.htm"
  printf 'Failed ||error||\n' >"$T/$1/work/failed.htm"
  cat >"$T/$1/postvane.ini" <<EOF
host $2
work $T/$1/work
to owner@example.org
bounce bounce@example.org
from_field email
subject Bench
store_fields email,message,name
required email,message
EOF
}
