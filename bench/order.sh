#!/usr/bin/env bash
# Regenerates postvane/symbol-order.txt, the order in which the release
# build lays out the code and data that one submission touches.
#
# Every page of the program that a run touches is a page fault and, for
# the code and constants read from the file, a window of up to 64 KiB that
# the kernel maps around it; the pieces one submission needs are scattered
# over the C library, libstdc++ and our own modules. Linked with
# --symbol-ordering-file (ld.lld), the sections holding these symbols come
# first, in the order a run first touches them, so the run touches a few
# adjacent windows instead of dozens.
#
# The list is the symbols of every instruction, load and store of a full
# submission to smtp-sink and of a run that fails the required-field check,
# recorded by valgrind's lackey, in order of first touch (variables of
# 4 KiB and more after the rest); then every
# processor-specific variant of the C library's string functions the runs
# used (valgrind's simulated processor picks one, the real one may pick
# another). The build adds the rest of our own functions after these
# (cmake/symbol-order.cmake). A symbol that a later build no longer has is skipped by the
# linker, so a stale list only costs locality, never correctness.
#
# Usage: bash bench/order.sh   (writes postvane/symbol-order.txt; then
# rebuild the release preset). Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ lld libssl-dev valgrind gdb postfix # postfix: smtp-sink
SMTP_SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
prog=$top/build/release/postvane.cgi

T=$(mktemp -d /tmp/pvorder.XXXXXX)
sink=
cleanup() { if [ -n "$sink" ]; then kill "$sink" 2>/dev/null; wait "$sink" 2>/dev/null || true; fi; rm -rf "$T"; }
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The sink answers DATA after a second, so the trace takes the path of a
# reply that has to be waited for, as a real run does (under valgrind the
# other replies are always there by the time they are read).
"$SMTP_SINK" -u root -w 1 127.0.0.1:"$port" 256 >/dev/null 2>&1 &
sink=$!

# An installed tree, made by the program's own installer (exit status 1
# when it completed), as bench/run.sh makes it.
mkdir -p "$T/www" "$T/cgi-bin"
(cd "$T" && cp "$prog" postvane.cgi && printf '%s\n' "127.0.0.1:$port" owner@example.org "" \
  bounce@example.org "" "" "$T/work" "$T/cgi-bin" "$T/www" | ./postvane.cgi -install >/dev/null) || true
[ -f "$T/cgi-bin/postvane.ini" ] || { echo "installation failed" >&2; exit 1; }
printf '%s' 'email=visitor%40example.org&name=Visitor&message=Hello%0D%0Athis+is+line+two%0D%0Aand+three' >"$T/good.body"
printf '%s' 'email=visitor%40example.org&name=Visitor&message=' >"$T/bad.body"

for b in good bad; do
  (cd "$T/cgi-bin" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$T/$b.body")" \
    valgrind --tool=lackey --trace-mem=yes --log-file="$T/$b.trace" ./postvane.cgi <"$T/$b.body" >/dev/null) || true
done
nm -S --defined-only "$prog" | awk 'NF == 4 || NF == 3 { print $1, (NF == 4 ? $2 : 0), $(NF - 1), $NF }' >"$T/syms"
/usr/bin/python3 - "$T/syms" "$T/good.trace" "$T/bad.trace" >"$T/order" <<'PY'
import bisect, re, sys
syms = []
big = set()  # variables of 4 KiB and more, of which a run touches a part
for line in open(sys.argv[1]):
    addr, size, kind, name = line.split()
    syms.append((int(addr, 16), int(size, 16), name))
    if kind not in "tTwWiI" and int(size, 16) >= 4096:
        big.add(name)
syms.sort()
# A symbol without a size (start-up code written in assembly) reaches to
# the next one.
for i, (addr, size, name) in enumerate(syms):
    if size == 0 and i + 1 < len(syms):
        syms[i] = (addr, min(syms[i + 1][0] - addr, 4096), name)
starts = [s[0] for s in syms]
order = {}
for trace in sys.argv[2:]:
    for line in open(trace):
        if line.startswith("=") or len(line) < 4:
            continue
        addr = int(line[2:].split(",")[0], 16)
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < syms[i][0] + max(syms[i][1], 1):
            order.setdefault(syms[i][2], None)
# The other variants of each string function used: __strlen_avx2 used
# brings __strlen_evex, __strlen_sse2 and the rest.
variant = re.compile(r"^(__[a-z0-9]+(?:_l)?)_(?:sse|ssse|avx|evex)")
families = {m.group(1) for m in map(variant.match, order) if m}
for _, _, name in syms:
    m = variant.match(name)
    if m and m.group(1) in families:
        order.setdefault(name, None)
# The variants go after the rest of the code, the ones of the newest
# processors first: one of each family runs, and which one depends on the
# machine, so none of them sits between the functions that always run.
def preference(name):
    for rank, mark in enumerate(("avx512", "evex", "avx2", "avx", "sse4", "ssse3", "sse2")):
        if mark in name:
            return rank
    return 7
variants = sorted((n for n in order if variant.match(n)), key=preference)
code = [n for n in order if n not in big and not variant.match(n)]
# Large buffers go after the small variables, so that these share pages
# rather than each filling the rest of a large buffer's first page.
# Three parts, put together below: the code, the variants, the buffers.
print("\n".join(code))
print("--")
print("\n".join(variants))
print("--")
print("\n".join(n for n in order if n in big))
PY
csplit -s -z -f "$T/part" "$T/order" '/^--$/' '{*}'
sed -i '/^--$/d' "$T/part"*
cat "$T/part"* >"$T/order"
# What a real run reaches that the trace did not: valgrind gives the
# program no vDSO, so the C library's set-up of it (a symbol lookup) is
# never traced, and timing may take other paths. The program runs once
# under gdb with a breakpoint on every function not yet listed; each one
# hit goes after the traced code, before the variants.
/usr/bin/python3 - "$T/syms" "$T/order" >"$T/rest" <<'PY'
import sys
listed = set(open(sys.argv[2]).read().split())
syms = [line.split() for line in open(sys.argv[1])]
placed = {addr for addr, _, _, name in syms if name in listed}  # aliases too
for addr, _, kind, name in syms:
    if kind in "tTW" and addr not in placed:
        placed.add(addr)
        print(addr, name)
PY
cat >"$T/hits.py" <<'PY'
import os
import gdb
names, points = {}, {}
for line in open("REST"):
    addr, name = line.split()
    names[int(addr, 16)] = name
    points[int(addr, 16)] = gdb.Breakpoint("*0x" + addr, internal=True)
hits = []
for body in BODIES:
    gdb.execute("set environment CONTENT_LENGTH=%d" % os.path.getsize(body))
    gdb.execute("run < %s > /dev/null" % body, to_string=True)
    while gdb.selected_inferior().pid:
        pc = int(gdb.parse_and_eval("$pc"))
        if pc in names:
            hits.append(names.pop(pc))
            points.pop(pc).delete()
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error:
            break
with open("OUT", "w") as f:
    f.write("".join(h + "\n" for h in hits))
PY
# A full submission, then a large body of 100,000 distinct names (what
# only such a body reaches comes after what every submission does).
/usr/bin/python3 -c 'import sys; open(sys.argv[1], "w").write("&".join("f%d=x" % i for i in range(100000)))' "$T/large.body"
sed -i "s|REST|$T/rest|; s|BODIES|[\"$T/good.body\", \"$T/large.body\"]|; s|OUT|$T/hits|" "$T/hits.py"
(cd "$T/cgi-bin" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME=/scripts/postvane.cgi \
  CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$T/good.body")" \
  timeout 600 gdb -batch -x "$T/hits.py" ./postvane.cgi >/dev/null 2>&1) || true
touch "$T/hits"
# Data only that set-up reads: the version the vDSO's symbols are looked up
# with (found by protecting the rest of the read-only data and running).
echo rfv.0 >>"$T/hits"
cat "$T/part00" "$T/hits" "$T/part01" "$T/part02" >"$T/order"

n=$(wc -l <"$T/order")
[ "$n" -gt 100 ] || { echo "only $n symbols traced; not replacing the list" >&2; exit 1; }
cp "$T/order" postvane/symbol-order.txt
echo "postvane/symbol-order.txt: $n symbols"
