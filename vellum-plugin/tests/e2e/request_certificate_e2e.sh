#!/usr/bin/env bash
# request_certificate through vellum-invoke on the real PC/SC stack (pcscd + vpcd + virtual
# eID card) against ehealth-sim over HTTPS on loopback: issued, pending and refused requests.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
issued_steps="reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr,fetching_certificate,etk_start,etk_complete,building_p12,done"
card_steps="reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr"
count_files() { find "$keystores" -mindepth 1 2>/dev/null | wc -l; }

echo "-- automatic validation, delivered at once (server version 2025.1.0: EC P-384)"
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r1" "$t/e1" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r1")"
p12=$(check issued "$t/r1") || fail "issued reply: $(cat "$t/r1")"
[ "$(check steps "$t/e1")" = "$issued_steps" ] || fail "progress: $(check steps "$t/e1")"
[ "$(check pins "$t/e1")" = "authentication/null,signature/null" ] || fail "PIN requests: $(check pins "$t/e1")"
openssl pkcs12 -legacy -in "$p12" -passin "pass:$password" -nokeys -info >/dev/null 2>&1 || fail "openssl cannot open the final keystore"
if openssl pkcs12 -legacy -in "$p12" -passin "pass:wrong" -nokeys >/dev/null 2>&1; then fail "opened with a wrong password"; fi
keytool -list -storetype PKCS12 -keystore "$p12" -storepass "$password" | grep -q 'Entry' || fail "keytool"
alias=$(check final "$p12" "$password" ec-p384) || fail "final keystore content"
keytool -list -storetype PKCS12 -keystore "$p12" -storepass "$password" | grep -q "^$alias," || fail "keytool does not list the ETK alias $alias"
check inspect "$p12" "$password" issued >/dev/null || fail "inspection of the final keystore"
sim_requests "$t/q1"
check signers "$t/q1" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"
[ "$(check count "$t/q1" getCertificate)" = 1 ] || fail "getCertificate calls: $(check count "$t/q1" getCertificate)"

# How many attempts the policy allows and how far apart is checked with the pauses recorded
# (the fetch stage's test against the simulator); here one real pause.
echo "-- not yet delivered at the first getCertificate, delivered at the second"
sim_ctl POST /sim/settings '{"deliverAfter":1}' >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r2" "$t/e2" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r2")"
sim_ctl POST /sim/settings '{"deliverAfter":0}' >/dev/null
p12=$(check issued "$t/r2") || fail "issued reply: $(cat "$t/r2")"
[ "$(check steps "$t/e2")" = "$issued_steps" ] || fail "progress: $(check steps "$t/e2")"
sim_requests "$t/q2"
[ "$(check count "$t/q2" getCertificate)" = 2 ] || fail "getCertificate calls: $(check count "$t/q2" getCertificate)"
check final "$p12" "$password" ec-p384 >/dev/null || fail "final keystore content"

echo "-- server version 2023.2.0: RSA 2048"
sim_ctl POST /sim/settings '{"versionText":"2023.2.0"}' >/dev/null
request "$t/r3" "$t/e3" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r3")"
sim_ctl POST /sim/settings '{"versionText":"2025.1.0"}' >/dev/null
p12=$(check issued "$t/r3") || fail "issued reply: $(cat "$t/r3")"
check final "$p12" "$password" rsa2048 >/dev/null || fail "final keystore content"
check inspect "$p12" "$password" issued >/dev/null || fail "inspection of the final keystore"

echo "-- a wrong PIN once, then the right one"
request "$t/r4" "$t/e4" --pin 9999 --pin 1234 --pin 1234 || fail "request: $(cat "$t/r4")"
check issued "$t/r4" >/dev/null || fail "issued reply: $(cat "$t/r4")"
# The card counted the wrong PIN (2 tries left) and reset its counter after the right one.
[ "$(check pins "$t/e4")" = "authentication/null,authentication/2,signature/null" ] || fail "PIN requests: $(check pins "$t/e4")"

echo "-- manual validation leaves the checkpoint"
sim_ctl POST /sim/settings '{"manualValidation":true}' >/dev/null
request "$t/r5" "$t/e5" --pin 1234 --pin 1234 || fail "manual: $(cat "$t/r5")"
sim_ctl POST /sim/settings '{"manualValidation":false}' >/dev/null
p12=$(check pending "$t/r5" manual_validation) || fail "manual reply: $(cat "$t/r5")"
[ "$(check steps "$t/e5")" = "$card_steps" ] || fail "progress: $(check steps "$t/e5")"
check inspect "$p12" "$password" pending >/dev/null || fail "the pending keystore does not inspect as pending"

echo "-- ETK registration fails: pending etk_failed, the checkpoint stays"
sim_ctl POST /sim/injections '{"operation":"startETKRegistration","kind":"bad_challenge","variant":"wrong_digest"}' >/dev/null
request "$t/r6" "$t/e6" --pin 1234 --pin 1234 || fail "etk: $(cat "$t/r6")"
p12=$(check pending "$t/r6" etk_failed "protocol error: decrypted ETK serial does not match the challenge SHA-256 check value") ||
    fail "etk reply: $(cat "$t/r6")"
[ "$(check steps "$t/e6")" = "$card_steps,fetching_certificate,etk_start" ] || fail "progress: $(check steps "$t/e6")"
check inspect "$p12" "$password" pending >/dev/null || fail "the pending keystore does not inspect as pending"

echo "-- PIN cancelled at the first prompt: nothing signed is sent, nothing checkpointed"
before=$(count_files)
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r7" "$t/e7" --pin cancel && fail "cancel succeeded: $(cat "$t/r7")"
check error "$t/r7" pin_cancelled || fail "cancel reply"
[ "$(check pins "$t/e7")" = "authentication/null" ] || fail "PIN requests: $(check pins "$t/e7")"
[ "$(check steps "$t/e7")" = "reading_card,fetching_qualities" ] || fail "progress: $(check steps "$t/e7")"
sim_requests "$t/q7"
[ "$(python3 -c 'import json,sys; print(",".join(r["operation"] for r in json.load(open(sys.argv[1]))))' "$t/q7")" = version ] ||
    fail "sent after the cancelled PIN: $(python3 -c 'import json,sys; print([r["operation"] for r in json.load(open(sys.argv[1]))])' "$t/q7")"
[ "$(count_files)" = "$before" ] || fail "files written after a cancelled PIN"

echo "-- PIN cancelled at the second prompt: nothing checkpointed"
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r8" "$t/e8" --pin 1234 --pin cancel && fail "cancel succeeded: $(cat "$t/r8")"
check error "$t/r8" pin_cancelled || fail "cancel reply"
sim_requests "$t/q8"
[ "$(check count "$t/q8" generateCertificate)" = 0 ] || fail "generateCertificate sent after a cancelled PIN"
[ "$(count_files)" = "$before" ] || fail "a checkpoint was written after a cancelled PIN"

echo "-- no health-care quality"
sim_ctl POST /sim/settings '{"naturalPersonAuthorization":"false"}' >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r9" "$t/e9" --pin 1234 --pin 1234 && fail "no quality succeeded: $(cat "$t/r9")"
sim_ctl POST /sim/settings '{"naturalPersonAuthorization":"true"}' >/dev/null
check error "$t/r9" no_health_care_quality || fail "no quality reply"
[ "$(check pins "$t/e9")" = "authentication/null" ] || fail "PIN requests: $(check pins "$t/e9")"
sim_requests "$t/q9"
[ "$(check count "$t/q9" getActorQualities)" = 1 ] && [ "$(check count "$t/q9" generateContract)" = 0 ] ||
    fail "requests after the qualities: $(check count "$t/q9" generateContract) generateContract"
[ "$(count_files)" = "$before" ] || fail "files written without a health-care quality"

echo "-- unknown server version: update_required before the card is read"
sim_ctl POST /sim/settings '{"versionText":"2099.1.0"}' >/dev/null
request "$t/r10" "$t/e10" && fail "update: $(cat "$t/r10")"
sim_ctl POST /sim/settings '{"versionText":"2025.1.0"}' >/dev/null
check error "$t/r10" update_required || fail "update reply"
grep -q 'vellum://' "$t/e10" && fail "events before update_required"

echo "-- getCertificate refused otherwise: pending not_delivered at once, no further attempt"
sim_ctl POST /sim/injections '{"operation":"getCertificate","kind":"status","statusMessage":"refused","details":[{"code":"SIM_REFUSED","message":"refused"}]}' >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r11" "$t/e11" --pin 1234 --pin 1234 || fail "refused: $(cat "$t/r11")"
sim_ctl DELETE /sim/injections >/dev/null
p12=$(check pending "$t/r11" not_delivered "eHealth status urn:be:fgov:ehealth:2.0:status:Requester: SIM_REFUSED: refused") ||
    fail "refused reply: $(cat "$t/r11")"
[ "$(check steps "$t/e11")" = "$card_steps,fetching_certificate" ] || fail "progress: $(check steps "$t/e11")"
sim_requests "$t/q11"
[ "$(check count "$t/q11" getCertificate)" = 1 ] || fail "getCertificate calls: $(check count "$t/q11" getCertificate)"
check inspect "$p12" "$password" pending >/dev/null || fail "the pending keystore does not inspect as pending"
echo "request_certificate end to end: all checks passed"
