#!/usr/bin/env bash
# What one webhook delivery costs: the same signed POST to the same
# loopback HTTPS receiver (tests/support/webhook_receiver.py, with a
# throwaway test CA from tests/support/make_certs.sh), three ways:
#   address  webhook_send to https://127.0.0.1:PORT (no name lookup)
#   name     webhook_send to https://localhost:PORT (the lookup, made in a
#            child process so that the deadline bounds it, then the same)
#   curl     curl with the same headers and the same CA check, for a
#            one-shot client of reference
# Prints hyperfine's median and spread of each, and the instructions of
# one delivery of each webhook_send side (callgrind, the child's lookup
# included). Loopback only; bounded: RUNS runs of each, each delivery at
# most 10 s (its deadline; curl --max-time 10).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
RUNS=${RUNS:-60}

. scripts/lib/apt.sh
pv_apt_install cmake ninja-build g++ libssl-dev hyperfine valgrind openssl curl python3

cmake --preset gcc >/dev/null
cmake --build --preset gcc --target webhook_send >/dev/null
send=$top/build/gcc/tests/webhook_send

T=$(mktemp -d /tmp/pvwebhook.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

bash tests/support/make_certs.sh "$T/certs"
secret=whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw
mkdir -p "$T/got"
/usr/bin/python3 tests/support/webhook_receiver.py --cert "$T/certs/good.pem" --key "$T/certs/good.key" \
  --secret "$secret" "$T/got" >"$T/port" 2>"$T/receiver.err" &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  grep -q '^[0-9][0-9]*$' "$T/port" 2>/dev/null && break
  sleep 0.05
done
port=$(head -1 "$T/port")
[[ $port =~ ^[0-9]+$ ]] || { echo "webhook.sh: the receiver did not start" >&2; cat "$T/receiver.err" >&2; exit 1; }

body='{"type":"form.submitted","timestamp":"2024-05-01T12:34:56Z","data":{"form":"contact","reference":"K7Q2-9F3A","fields":[{"name":"email","value":"jo@example.org"},{"name":"message","value":"Hello"}]}}'
printf '%s' "$body" >"$T/body"
ca=$T/certs/ca.pem
by_address="$send https://127.0.0.1:$port/status/204 $secret '$body' --ca $ca --allow 127.0.0.1 --timeout 10000"
by_name="$send https://localhost:$port/status/204 $secret '$body' --ca $ca --allow localhost --timeout 10000"
# curl signs nothing: the headers of a signed request, written out once.
sig=$(eval "$by_address" | cut -d' ' -f1)
[[ $sig == 1 ]] || { echo "webhook.sh: a delivery failed: $(eval "$by_address")" >&2; exit 1; }
by_curl="curl -s -o /dev/null --max-time 10 --cacert $ca -H 'Content-Type: application/json' \
  -H 'webhook-id: msg_x' -H 'webhook-timestamp: 1' -H 'webhook-signature: v1,x' -H 'Connection: close' \
  --data-binary @$T/body https://localhost:$port/status/204"

hyperfine --style basic --warmup 3 --runs "$RUNS" --export-json "$T/h.json" \
  -n address "$by_address" -n name "$by_name" -n curl "$by_curl" >/dev/null
python3 - "$T/h.json" <<'PY'
import json, sys
rs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print("delivery to a loopback HTTPS receiver (%d runs each)" % len(rs["address"]["times"]))
for k in ("address", "name", "curl"):
    r = rs[k]
    print("  %-8s median %6.2f ms  min %6.2f  max %6.2f  stddev %5.2f" %
          (k, r["median"] * 1000, r["min"] * 1000, r["max"] * 1000, r["stddev"] * 1000))
print("  the lookup in a child adds %.2f ms (median name - address)" %
      ((rs["name"]["median"] - rs["address"]["median"]) * 1000))
PY
for side in address name; do
  cmd=by_$side
  (cd "$T" && eval "valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=$T/cg.$side.%p ${!cmd}" \
    >/dev/null 2>"$T/cg.$side.err")
  total=0
  for f in "$T"/cg.$side.*; do
    [[ $f == *.err ]] && continue
    n=$(grep '^summary:' "$f" | awk '{print $2}')
    total=$((total + n))
  done
  printf '  %-8s %d instructions (callgrind, with any child)\n' "$side" "$total"
done
