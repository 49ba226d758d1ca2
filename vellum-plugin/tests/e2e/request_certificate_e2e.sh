#!/usr/bin/env bash
# request_certificate through vellum-invoke on the real PC/SC stack (pcscd + vpcd + virtual
# eID card) against ehealth-sim over HTTPS on loopback.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$repo"
source tools/testenv/pcsc-env.sh
vellum_pcsc_begin
card="$VELLUM_TESTENV_DIR/card"
vellum_card_start card 35963 --key rsa --dir "$card" --ssin 85073003328 --pin 1234
EHEALTH_SIM="$VELLUM_BIN_DIR/ehealth-sim"
source tools/ehealth-sim/sim-env.sh --trust "$card/root.pem" --trust "$card/ca.pem"
export HOME="$VELLUM_TESTENV_DIR/home"; mkdir -p "$HOME"
invoke="$VELLUM_BIN_DIR/vellum-invoke"
args='{"contact":{"emailPrivate":"dr@example.be","emailGeneral":null,"phonePrivate":"+32 2 555 01 01","phoneGeneral":null},"environment":"acceptance","p12Password":"correct horse 1"}'
fail() { echo "FAIL: $*"; exit 1; }

echo "-- automatic validation, delivered at once"
out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$args" 2>"$VELLUM_TESTENV_DIR/events1") || fail "request: $out"
echo "$out" | python3 -c '
import json,sys,base64,os
o=json.load(sys.stdin)
assert list(o)==["status","certificate"] and o["status"]=="issued", o
c=o["certificate"]
assert list(c)==["p12Path","p12Base64","subject","notAfter","publicKeyIdentifier","etkToBeActivated","warnings"], list(c)
assert c["p12Path"].endswith(".acc-p12"), c["p12Path"]
assert open(c["p12Path"],"rb").read()==base64.b64decode(c["p12Base64"])
assert not os.path.exists(c["p12Path"]+".pending.json")
print(c["p12Path"])' > "$VELLUM_TESTENV_DIR/path1" || fail "issued reply: $out"
steps=$(python3 -c '
import json,sys
print(",".join(json.loads(l)["payload"]["step"] for l in open(sys.argv[1]) if l.startswith("{") and json.loads(l)["event"]=="vellum://progress"))' "$VELLUM_TESTENV_DIR/events1")
[ "$steps" = "reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr,fetching_certificate,etk_start,etk_complete,building_p12,done" ] || fail "progress: $steps"
p12=$(cat "$VELLUM_TESTENV_DIR/path1")
openssl pkcs12 -legacy -in "$p12" -passin "pass:correct horse 1" -nokeys -info >/dev/null 2>&1 || fail "openssl cannot open the final keystore"
if openssl pkcs12 -legacy -in "$p12" -passin "pass:wrong" -nokeys >/dev/null 2>&1; then fail "opened with a wrong password"; fi
keytool -list -storetype PKCS12 -keystore "$p12" -storepass "correct horse 1" | grep -q 'Entry' || fail "keytool"
[ "$(stat -c %a "$p12")" = 600 ] || fail "keystore mode $(stat -c %a "$p12")"

echo "-- manual validation leaves the checkpoint"
sim_ctl POST /sim/settings '{"manualValidation":true}' >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$args" 2>/dev/null) || fail "manual: $out"
echo "$out" | python3 -c '
import json,sys,os
o=json.load(sys.stdin)
assert o["status"]=="pending" and o["reason"]=="manual_validation" and o["detail"] is None, o
p=o["pending"]["path"]
assert os.path.exists(p) and os.path.exists(p+".pending.json"), p' || fail "manual reply: $out"
sim_ctl POST /sim/settings '{"manualValidation":false}' >/dev/null

echo "-- PIN cancelled at the second prompt: nothing checkpointed"
before=$(ls "$HOME/ehealth/keystore" | wc -l)
out=$("$invoke" --pin 1234 --pin cancel request_certificate "$args" 2>/dev/null) && fail "cancel succeeded: $out"
echo "$out" | grep -q '"code":"pin_cancelled"' || fail "cancel reply: $out"
[ "$(ls "$HOME/ehealth/keystore" | wc -l)" = "$before" ] || fail "a checkpoint was written after a cancelled PIN"

echo "-- unknown server version: update_required before the card is read"
sim_ctl POST /sim/settings '{"versionText":"2099.1.0"}' >/dev/null
out=$("$invoke" request_certificate "$args" 2>"$VELLUM_TESTENV_DIR/events4") && fail "update: $out"
echo "$out" | grep -q '"code":"update_required"' || fail "update reply: $out"
grep -q 'vellum://' "$VELLUM_TESTENV_DIR/events4" && fail "events before update_required"
echo "request_certificate end to end: all checks passed"
