#!/usr/bin/env bash
# Makes a throw-away test CA, a server certificate signed by it for the given name and for
# "localhost" (what ngtcp2's example client sends as its server name on loopback), and a second,
# unrelated CA (for checks that a wrong root is refused). Usage: make-test-ca.sh <dir> <dns-name>
set -euo pipefail
dir=$1
name=$2
mkdir -p "$dir"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
for ca in ca other-ca; do
  openssl req -x509 "${ec[@]}" -keyout "$ca.key" -out "$ca.pem" -days 2 \
    -subj "/CN=Pelm test $ca" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
done
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=$name" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$name" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
