#!/usr/bin/env bash
# Writes a throw-away eID-like certificate chain into DIR for tests that have no virtual card:
#   root.pem, ca.pem             root and card CA (trust root.pem with --trust)
#   auth.pem, auth-key.pem       authentication certificate (keyUsage digitalSignature)
#   nonrep.pem, nonrep-key.pem   non-repudiation certificate (keyUsage nonRepudiation)
# The holder's national number is the subject serialNumber, as on a Belgian eID card.
# usage: make-test-card.sh DIR [SSIN] [rsa|ec]
set -euo pipefail
dir=$1
ssin=${2:-85073003328}
kind=${3:-rsa}
mkdir -p "$dir"
cd "$dir"

newkey() {
  if [ "$kind" = ec ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$1" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
  fi
}

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[auth]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
[nonrep]
basicConstraints = critical,CA:FALSE
keyUsage = critical,nonRepudiation
authorityKeyIdentifier = keyid
CNF

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root-key.pem 2>/dev/null
openssl req -new -x509 -key root-key.pem -subj "/C=BE/CN=Test Belgium Root CA" -days 3650 \
  -set_serial 1 -extensions root -config ext.cnf -out root.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca-key.pem 2>/dev/null
openssl req -new -key ca-key.pem -subj "/C=BE/CN=Test Citizen CA" -out ca.csr
openssl x509 -req -in ca.csr -CA root.pem -CAkey root-key.pem -set_serial 2 -days 3650 \
  -extfile ext.cnf -extensions ca -out ca.pem 2>/dev/null
serial=3
for role in auth nonrep; do
  newkey "$role-key.pem"
  cn="Alice Tester ($([ $role = auth ] && echo Authentication || echo Signature))"
  openssl req -new -key "$role-key.pem" \
    -subj "/C=BE/CN=$cn/SN=Tester/GN=Alice/serialNumber=$ssin" -out "$role.csr"
  openssl x509 -req -in "$role.csr" -CA ca.pem -CAkey ca-key.pem -set_serial $serial -days 1000 \
    -extfile ext.cnf -extensions "$role" -out "$role.pem" 2>/dev/null
  serial=$((serial + 1))
done
rm -f ./*.csr ext.cnf
