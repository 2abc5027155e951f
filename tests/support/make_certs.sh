#!/bin/bash
# make_certs.sh DIR - a test CA and server certificates for the TLS tests,
# made with Debian's openssl: in DIR
#   ca.pem                       the test CA (what smtp_ca_file names)
#   good.pem     good.key        for localhost, 127.0.0.1 and ::1, from the CA
#   other.pem    other.key       for mail.example.org only, from the CA
#   expired.pem  expired.key     for localhost and 127.0.0.1, from the CA,
#                                valid in January 2020 only
#   stranger.pem stranger.key    for localhost and 127.0.0.1, from another
#                                CA that nobody trusts
#   cnonly.pem   cnonly.key      from the CA, naming localhost only in the
#                                subject's CN, with no subjectAltName
set -euo pipefail
d=$1
mkdir -p "$d"
cd "$d"
q() { "$@" >/dev/null 2>&1 || { echo "make_certs: $* failed" >&2; "$@"; }; }
key() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {  # ca NAME SUBJECT
  key "$1.key"
  q openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
csr() {  # csr NAME SAN
  key "$1.key"
  q openssl req -new -key "$1.key" -subj "/CN=$1" -addext "subjectAltName=$2" -out "$1.csr"
}
leaf() {  # leaf NAME SAN CA
  csr "$1" "$2"
  q openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 \
    -copy_extensions copy -out "$1.pem"
}
ca ca "Postvane Test CA"
ca strangerca "Stranger CA"
leaf good "DNS:localhost,IP:127.0.0.1,IP:::1" ca
leaf other "DNS:mail.example.org" ca
leaf stranger "DNS:localhost,IP:127.0.0.1" strangerca
key cnonly.key
q openssl req -new -key cnonly.key -subj "/CN=localhost" -out cnonly.csr
q openssl x509 -req -in cnonly.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out cnonly.pem
# A certificate that expired long ago needs dates in the past: openssl ca.
csr expired "DNS:localhost,IP:127.0.0.1"
: >index.txt
echo 1000 >serial
cat >ca.cnf <<CNF
[ ca ]
default_ca = tca
[ tca ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = pol
copy_extensions = copy
unique_subject = no
[ pol ]
commonName = supplied
CNF
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -notext
