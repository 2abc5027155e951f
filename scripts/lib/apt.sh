# scripts/lib/apt.sh - installing the Debian packages a script needs.
# Sourced (not run) by scripts/test.sh, scripts/demo.sh, fuzz/run.sh and the
# bench/ scripts:
#
#   . "$top/scripts/lib/apt.sh"
#   pv_apt_install cmake ninja-build lighttpd ...
#
# pv_apt_install PKG... installs those of the packages that are not
# installed, and does nothing when all are. As root it runs apt-get update
# and apt-get install --no-install-recommends, non-interactively, with Postfix
# preseeded as unconfigured (the tests and the benchmark run instances of
# their own). While it installs, a temporary /usr/sbin/policy-rc.d (exit 101)
# keeps every service from starting, so no system mail server is left on
# port 25 and no web server on port 80; it is removed again however the
# install ends, interrupted included, and one that was there before is left
# alone. Not as root, it names the missing packages and the command that
# installs them. Returns 0 when everything is installed afterwards, 1
# otherwise. PV_APT_FOR names the caller in its messages.

# pv_apt_missing PKG... - prints, one a line, the packages not installed.
pv_apt_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf '%s\n' "$p"
  done
}

pv_apt_install() {
  local who=${PV_APT_FOR:-$(basename "$0")}
  local missing=()
  mapfile -t missing < <(pv_apt_missing "$@")
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who needs these Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "$who: installing ${missing[*]} from Debian ..." >&2
  # In a subshell, so that its traps are its own: the policy file goes
  # whether apt-get ends, fails or is interrupted.
  (
    export DEBIAN_FRONTEND=noninteractive
    policy=
    trap '[ -z "$policy" ] || rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      policy=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
    fi
    case " ${missing[*]} " in
      *" postfix "*)
        echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections ;;
    esac
    apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
  ) || { echo "$who: apt-get install ${missing[*]} failed" >&2; return 1; }
}
