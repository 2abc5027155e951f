#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (SECONDS_PER_TARGET, default
# 60) from its committed seed corpus fuzz/corpus/<target>/, and prints the
# executions of each. Crashes, hangs and sanitizer reports are left in
# fuzz/out/<target>/ and make the command fail.
#   bash fuzz/run.sh [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${SECONDS_PER_TARGET:-60}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build clang libclang-rt-14-dev libssl-dev

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi

status=0
printf '%-22s %12s %10s %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  out=fuzz/out/$t
  work=$(mktemp -d "${TMPDIR:-/dev/shm}/pvfuzz.XXXXXX")
  mkdir -p "$out"
  cp -r "fuzz/corpus/$t/." "$work/" 2>/dev/null || true
  extra=()
  leaks=1
  # Settings values are kept until exit by design; repeated loads in one
  # fuzzing process would otherwise count as leaks on every input.
  if [ "$t" = sini_fuzz ]; then extra=(-detect_leaks=0); leaks=0; fi
  # Each target runs in a scratch directory: several write files there.
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=$leaks "$OLDPWD/build/fuzz/fuzz/$t" "${extra[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$OLDPWD/$out/" . >"$OLDPWD/$out/log.txt" 2>&1); then
    result=ok
  else
    result="FOUND SOMETHING: see $out/"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log.txt" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log.txt" | tail -1)
  printf '%-22s %12s %10s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
  rm -rf "$work"
done
exit $status
