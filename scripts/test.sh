#!/usr/bin/env bash
# Installs what the tests need (Debian packages, when missing), then builds
# and runs every test under g++, clang++ and the address and
# undefined-behaviour sanitizer build. The browser and web-server tests run
# once, in the g++ build; then the load test and a short run of every
# fuzzing target.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 python3-aiosmtpd
          lighttpd postfix chromium fonts-dejavu-core curl spamassassin)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from a package other than Debian's (one whose nodejs
# carries npm), so they are looked for as commands.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Postfix is installed unconfigured: the end-to-end test runs an instance
  # of its own. No service is started while installing (policy-rc.d 101),
  # so neither a system mail server on port 25 nor a web server on port 80
  # is left running.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}" || { [ -z "$policy" ] || rm -f "$policy"; exit 1; }
  [ -z "$policy" ] || rm -f "$policy"
fi

# The browser test's driver, playwright-core, pinned by its lock file; it
# drives Debian's Chromium and downloads no browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
# Here a missing prerequisite of the end-to-end test is a failure, not a skip.
export PV_E2E_REQUIRE=1

jobs=$(nproc)
for preset in gcc clang asan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = gcc ]; then
    ctest --preset "$preset" -j "$jobs"
  else
    ctest --preset "$preset" -j "$jobs" -LE e2e
  fi
done

# 1000 submissions through lighttpd, 32 at once, to a real SMTP server:
# every page, record, mail and log line checked.
echo "=== load ==="
/usr/bin/python3 bench/load.py --program build/gcc/postvane.cgi --count 1000 --concurrency 32

# Every fuzzing target, briefly, from its seed corpus (fuzz/run.sh runs them
# longer): the targets still build and the seeds and their neighbours pass.
echo "=== fuzz ==="
SECONDS_PER_TARGET=${SECONDS_PER_TARGET:-5} bash fuzz/run.sh
