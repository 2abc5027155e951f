#!/usr/bin/env bash
# Installs what the tests need (Debian packages, when missing), then builds
# and runs every test under g++, clang++ and the address and
# undefined-behaviour sanitizer build. The browser and web-server tests run
# once, in the g++ build; then the load test and a short run of every
# fuzzing target.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/apt.sh

# What the tests need from Debian, a group a line; add to the group (or a
# line of its own) when a test needs more.
PACKAGES=(
  clang-format                                                             # the layout check
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev # build, sanitizers, fuzzing
  python3 python3-aiosmtpd                                                 # the SMTP capture server
  lighttpd postfix chromium fonts-dejavu-core curl time                    # the end-to-end test (time: its memory figure)
  apache2 nginx fcgiwrap                                                   # the deploy test of the README's Apache path; the delivery after the answer under each web server
  spamassassin                                                             # judging the mail
  libssl-dev openssl                                                       # TLS, the test CA and certificates
  libpq-dev pkg-config postgresql util-linux                               # the database store: libpq, a real server (setpriv runs it as postgres)
)
# node and npm may come from a package other than Debian's (one whose nodejs
# carries npm), so they are looked for as commands.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)
pv_apt_install "${PACKAGES[@]}"

# The browser test's driver, playwright-core, pinned by its lock file; it
# drives Debian's Chromium and downloads no browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
# Every C++ file in the layout of .clang-format.
echo "=== layout ==="
find lib postvane tests fuzz bench \( -name node_modules -prune \) -o \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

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

# The build the README installs and the benchmark measures (static): the
# browser test of the sample form and a shorter load run
# against it, so that a fault of that link alone can't pass unseen.
echo "=== release ==="
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
PV_CGI=$PWD/build/release/postvane.cgi PV_E2E_OUT=/tmp/postvane-e2e-release node tests/e2e/form_test.mjs
/usr/bin/python3 bench/load.py --program build/release/postvane.cgi --count 500 --concurrency 16

# Every fuzzing target, briefly, from its seed corpus (fuzz/run.sh runs them
# longer): the targets still build and the seeds and their neighbours pass.
echo "=== fuzz ==="
SECONDS_PER_TARGET=${SECONDS_PER_TARGET:-5} bash fuzz/run.sh
