#!/usr/bin/env bash
# request_certificate on the real stack when the contract's common name cannot name a file in
# the keystore directory, or the directory cannot be used: the request is refused before
# generateCertificate, so eHealth never accepts a key that would be lost. A common name with
# blanks and accents still names its keystore exactly.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
dn_tail=',OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN={ssin},O=Federal Government,C=BE'
long=$(printf 'x%.0s' $(seq 250))

# Refused CASE DN MESSAGE: the reply is that io error, the simulator saw the contract asked
# but no generateCertificate, only the authentication PIN was asked, and no file was written.
refused() {
    local name=$1 dn=$2 message=$3
    echo "-- refused: $name"
    sim_ctl POST /sim/settings "$(python3 -c 'import json,sys; print(json.dumps({"contractDn": sys.argv[1]}))' "$dn")" >/dev/null
    sim_ctl DELETE /sim/requests >/dev/null
    request "$t/r-$name" "$t/e-$name" --pin 1234 --pin 1234 && fail "$name was accepted: $(cat "$t/r-$name")"
    check error "$t/r-$name" io "$message" || fail "$name reply: $(cat "$t/r-$name")"
    sim_requests "$t/q-$name"
    [ "$(check count "$t/q-$name" generateContract)" = 1 ] || fail "$name: the contract was not asked"
    [ "$(check count "$t/q-$name" generateCertificate)" = 0 ] || fail "$name: generateCertificate was sent"
    [ "$(check pins "$t/e-$name")" = "authentication/null" ] || fail "$name PIN requests: $(check pins "$t/e-$name")"
    [ -z "$(find "$HOME" "$t/outside" -type f 2>/dev/null | grep -v "^$HOME/ehealth$")" ] ||
        fail "$name left files: $(find "$HOME" "$t/outside" -type f 2>/dev/null)"
}

prefix="io error: the contract's common name"
refused slash "CN=SSIN={ssin}/dept$dn_tail" \
    "$prefix \"SSIN=85073003328/dept\" cannot name a keystore file: it holds \"/\""
refused outside "CN=../../../outside/x$dn_tail" \
    "$prefix \"../../../outside/x\" cannot name a keystore file: it holds \"/\""
refused dots "CN=..$dn_tail" "$prefix \"..\" cannot name a keystore file: it is a directory reference"
refused long "CN=$long$dn_tail" \
    "$prefix \"$long\" cannot name a keystore file: the names of its files would be up to 308 bytes long, the keystore directory allows 255"

echo "-- refused: ~/ehealth is a plain file"
rm -rf "$HOME/ehealth"
echo "not a directory" >"$HOME/ehealth"
refused plain-file "CN=SSIN={ssin}$dn_tail" \
    "io error: cannot use the keystore directory: cannot create $HOME/ehealth/keystore: Not a directory"
[ "$(cat "$HOME/ehealth")" = "not a directory" ] || fail "the plain file was changed"
rm -f "$HOME/ehealth"

echo "-- a common name with blanks and accents names its keystore exactly"
cn='Dr Jan  Peeters é (UZ Gent)'
sim_ctl POST /sim/settings "$(python3 -c 'import json,sys; print(json.dumps({"contractDn": "CN=" + sys.argv[1] + sys.argv[2], "manualValidation": True}))' "$cn" "$dn_tail")" >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r-valid" "$t/e-valid" --pin 1234 --pin 1234 || fail "valid name: $(cat "$t/r-valid")"
p12=$(check pending "$t/r-valid" manual_validation) || fail "valid name reply: $(cat "$t/r-valid")"
name=$(basename "$p12")
[[ "$name" =~ ^"$cn "[0-9]{8}-[0-9]{6}\.acc-p12$ ]] || fail "keystore name: $name"
[ "$(dirname "$p12")" = "$keystores" ] || fail "keystore directory: $p12"
[ -f "$p12.pending.json" ] || fail "no sidecar beside $p12"
sim_requests "$t/q-valid"
[ "$(check count "$t/q-valid" generateCertificate)" = 1 ] || fail "the valid request was not submitted once"
echo "PASS"
