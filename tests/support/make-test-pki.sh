#!/usr/bin/env bash
# Makes the test certificates: a test CA, a server certificate it signs for the loopback names
# the suites use, and a second CA that signs nothing (to see a chain fail).
# Usage: make-test-pki.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ec "$tmp/ca.key"
openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days 3650 -subj "/CN=Pelm Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$tmp/ca.pem"

ec "$tmp/other-ca.key"
openssl req -x509 -new -key "$tmp/other-ca.key" -sha256 -days 3650 -subj "/CN=Pelm Other CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$tmp/other-ca.pem"

ec "$tmp/server.key"
openssl req -new -key "$tmp/server.key" -subj "/CN=localhost" -out "$tmp/server.csr"
cat > "$tmp/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:zentrova.art,DNS:pelm.zentrova.art,IP:127.0.0.1
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -sha256 -days 3650 -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null

mv "$tmp/ca.pem" "$tmp/other-ca.pem" "$tmp/server.pem" "$tmp/server.key" .
