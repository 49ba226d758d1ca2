#!/usr/bin/env bash
# renew_certificate with a colleague's keystore on the real PC/SC stack against ehealth-sim: two
# virtual cards of one root each get a certificate; with the first card in the reader, the
# second holder's keystore is refused once the card is read, before any PIN, and nothing reaches
# the simulator. The holder's own keystore still renews.
set -euo pipefail
source "$(dirname "$0")/stack_env.sh"
work="$VELLUM_TESTENV_DIR"
contact='{"emailPrivate":"dr@example.be","emailGeneral":null,"phonePrivate":"+32 2 555 01 01","phoneGeneral":null}'
password='correct horse 1'
fail() { echo "FAIL: $*"; exit 1; }

request() {
    "$invoke" --pin 1234 --pin 1234 request_certificate \
        "{\"contact\":$contact,\"environment\":\"acceptance\",\"p12Password\":\"$password\"}" 2>/dev/null
}
# The keystore path of an issued RequestOutcome, or its key identifier with "pki".
issued_path() {
    python3 -c '
import json,sys
o=json.load(sys.stdin)
assert o["status"]=="issued", o
print(o["certificate"]["publicKeyIdentifier" if sys.argv[1:]==["pki"] else "p12Path"])' "$@"
}
renew_args() {
    echo "{\"oldP12Path\":\"$1\",\"oldP12Password\":\"$password\",\"contact\":$contact,\"environment\":\"acceptance\",\"p12Password\":\"new horse 2\"}"
}

echo "-- a keystore for each of two holders"
out=$(request) || fail "request A: $out"
p12_a=$(echo "$out" | issued_path)
pki_a=$(echo "$out" | issued_path pki)
vellum_card_stop card
colleague="$work/card-b"
mkdir -p "$colleague"
cp "$card"/root.* "$card"/ca.* "$colleague/"
vellum_card_start colleague 35963 --key rsa --dir "$colleague" --ssin 79021512345 --first-names Bruno \
    --last-name Collega --pin 1234
out=$(request) || fail "request B: $out"
p12_b=$(echo "$out" | issued_path)
pki_b=$(echo "$out" | issued_path pki)
case "$(basename "$p12_b")" in "SSIN=79021512345 "*) ;; *) fail "colleague's keystore $p12_b" ;; esac
vellum_card_stop colleague
vellum_card_start card 35963 --key rsa --dir "$card" --ssin 85073003328 --pin 1234

echo "-- the colleague's keystore with the first card: refused, nothing sent"
# Renewable now, as far as eHealth is concerned.
sim_ctl POST "/sim/certificates/$pki_b" '{"replaceable":true}' >/dev/null
keystores_before=$(ls "$HOME/ehealth/keystore")
sha_b=$(sha256sum "$p12_b")
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 renew_certificate "$(renew_args "$p12_b")" 2>"$work/ev-other") \
    && fail "another holder's renewal accepted: $out"
expected='{"code":"protocol","message":"protocol error: the keystore'"'"'s certificate is not the card holder'"'"'s (it names SSIN 79021512345, the card 85073003328): renew it with its holder'"'"'s card","retriesLeft":null,"statusCodes":[]}'
[ "$out" = "$expected" ] || fail "refusal: $out"
grep -q 'vellum://pin-request' "$work/ev-other" && fail "a PIN was asked: $(cat "$work/ev-other")"
[ "$(sim_ctl GET /sim/requests)" = "[]" ] || fail "the refused renewal reached the simulator: $(sim_ctl GET /sim/requests)"
[ "$(ls "$HOME/ehealth/keystore")" = "$keystores_before" ] || fail "files written: $(ls "$HOME/ehealth/keystore")"
[ "$(sha256sum "$p12_b")" = "$sha_b" ] || fail "the colleague's keystore changed"

echo "-- the holder's own keystore renews"
sim_ctl POST "/sim/certificates/$pki_a" '{"replaceable":true}' >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 renew_certificate "$(renew_args "$p12_a")" 2>/dev/null) || fail "own renewal: $out"
p12_r=$(echo "$out" | issued_path)
case "$(basename "$p12_r")" in "SSIN=85073003328 "*) ;; *) fail "renewed keystore $p12_r" ;; esac
echo "renewal of another holder's keystore: all checks passed"
