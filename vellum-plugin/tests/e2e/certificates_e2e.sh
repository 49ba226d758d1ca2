#!/usr/bin/env bash
# renew_certificate, revoke_certificate, list_certificates and certificate_status through
# vellum-invoke on the real PC/SC stack (pcscd + vpcd + virtual eID card) against ehealth-sim
# over HTTPS on loopback. The keystores they work on are made with request_certificate.
set -euo pipefail
source "$(dirname "$0")/stack_env.sh"
work="$VELLUM_TESTENV_DIR"
contact='{"emailPrivate":"dr@example.be","emailGeneral":null,"phonePrivate":"+32 2 555 01 01","phoneGeneral":null}'
password='correct horse 1'
fail() { echo "FAIL: $*"; exit 1; }

# The progress steps and PIN purposes of an events file, comma-separated.
steps() {
    python3 -c '
import json,sys
print(",".join(json.loads(l)["payload"]["step"] for l in open(sys.argv[1]) if l.startswith("{") and json.loads(l)["event"]=="vellum://progress"))' "$1"
}
pin_purposes() {
    python3 -c '
import json,sys
print(",".join(json.loads(l)["payload"]["purpose"] for l in open(sys.argv[1]) if l.startswith("{") and json.loads(l)["event"]=="vellum://pin-request"))' "$1"
}
# Prints "path publicKeyIdentifier" of a RequestOutcome: issued, or pending when $2 says so.
outcome_fields() {
    python3 -c '
import json,sys
o=json.load(sys.stdin)
if sys.argv[1]=="pending":
    assert o["status"]=="pending", o
    print(o["pending"]["path"]); print(o["pending"]["publicKeyIdentifier"])
else:
    assert o["status"]=="issued", o
    print(o["certificate"]["p12Path"]); print(o["certificate"]["publicKeyIdentifier"])' "$1"
}
request() {
    "$invoke" --pin 1234 --pin 1234 request_certificate \
        "{\"contact\":$contact,\"environment\":\"acceptance\",\"p12Password\":\"$password\"}" 2>/dev/null
}
renew_args() {
    echo "{\"oldP12Path\":\"$1\",\"oldP12Password\":\"$password\",\"contact\":$contact,\"environment\":\"acceptance\",\"p12Password\":\"new horse 2\"}"
}
cert_keys='["requestedDate","publicKeyIdentifier","authenticationCertificateStatus","etkStatus","automaticallyValidated","revocable","replaceable","replacementPeriodStartDate","serialNumber","dn","issuerDn","validNotBefore","validNotAfter","baseServiceUsages"]'

echo "-- list_certificates of a holder without certificates"
out=$("$invoke" --pin 1234 list_certificates '{"environment":"acceptance"}' 2>"$work/ev-list0") || fail "list: $out"
[ "$out" = "[]" ] || fail "empty list: $out"
[ "$(steps "$work/ev-list0")" = "reading_card,fetching_certificate_info,done" ] || fail "list progress: $(steps "$work/ev-list0")"
[ "$(pin_purposes "$work/ev-list0")" = "authentication" ] || fail "list PIN: $(pin_purposes "$work/ev-list0")"

echo "-- three keystores: two issued, one pending"
out=$(request) || fail "request A: $out"
{ read -r p12_a; read -r pki_a; } < <(echo "$out" | outcome_fields issued)
out=$(request) || fail "request B: $out"
{ read -r p12_b; read -r pki_b; } < <(echo "$out" | outcome_fields issued)
sim_ctl POST /sim/settings '{"manualValidation":true}' >/dev/null
# A new second: a keystore name of its own (names count whole seconds).
second=$(date +%s)
while [ "$(date +%s)" = "$second" ]; do sleep 0.05; done
out=$(request) || fail "request P: $out"
{ read -r p12_p; read -r pki_p; } < <(echo "$out" | outcome_fields pending)
sim_ctl POST /sim/settings '{"manualValidation":false}' >/dev/null
[ "$p12_a" != "$p12_b" ] && [ -f "$p12_a" ] && [ -f "$p12_b" ] && [ -f "$p12_p" ] || fail "keystores $p12_a $p12_b $p12_p"

echo "-- certificate_status of a pending keystore and with a wrong password: refused, nothing sent"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" certificate_status "{\"p12Path\":\"$p12_p\",\"p12Password\":\"$password\",\"environment\":\"acceptance\"}" 2>/dev/null) \
    && fail "pending status succeeded: $out"
[ "$out" = '{"code":"crypto","message":"crypto error: this keystore holds a pending request, not an issued certificate","retriesLeft":null,"statusCodes":[]}' ] \
    || fail "pending status reply: $out"
out=$("$invoke" certificate_status "{\"p12Path\":\"$p12_a\",\"p12Password\":\"wrong\",\"environment\":\"acceptance\"}" 2>/dev/null) \
    && fail "status with a wrong password: $out"
echo "$out" | grep -q '^{"code":"wrong_password"' || fail "wrong password status reply: $out"
[ "$(sim_ctl GET /sim/requests)" = "[]" ] || fail "the refused status reached the simulator: $(sim_ctl GET /sim/requests)"

echo "-- certificate_status of an issued keystore"
out=$("$invoke" certificate_status "{\"p12Path\":\"$p12_a\",\"p12Password\":\"$password\",\"environment\":\"acceptance\"}" 2>"$work/ev-status") \
    || fail "status: $out"
echo "$out" | python3 -c '
import json,sys
o=json.loads(sys.stdin.read())
assert list(o)==json.loads(sys.argv[1]), list(o)
assert o["publicKeyIdentifier"]==sys.argv[2] and o["authenticationCertificateStatus"]=="VALID_ACTIVE", o
assert o["dn"] and o["serialNumber"] and o["validNotAfter"], o' "$cert_keys" "$pki_a" || fail "status reply: $out"
grep -q 'vellum://' "$work/ev-status" && fail "certificate_status sent events"

# A renewal refused before anything but the certificate information is asked: no PIN, no progress.
renew_refused() {
    local expected=$1
    out=$("$invoke" renew_certificate "$(renew_args "$p12_a")" 2>"$work/ev-refused") && fail "renewal accepted: $out"
    [ "$out" = "$expected" ] || fail "refusal: $out (expected $expected)"
    grep -q 'vellum://' "$work/ev-refused" && fail "events before a refusal: $(cat "$work/ev-refused")"
    true
}
sha_a=$(sha256sum "$p12_a")

echo "-- renewal with a wrong password of the old keystore: nothing sent"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" renew_certificate "$(renew_args "$p12_a" | sed 's/"oldP12Password":"[^"]*"/"oldP12Password":"wrong"/')" 2>/dev/null) && fail "wrong password accepted: $out"
echo "$out" | grep -q '^{"code":"wrong_password","message":"wrong password: P12 cannot be opened: ' || fail "wrong password reply: $out"
[ "$(sim_ctl GET /sim/requests)" = "[]" ] || fail "sent with a wrong password"

echo "-- renewal of a revoked certificate"
sim_ctl POST "/sim/certificates/$pki_a" '{"status":"REVOKED","replaceable":true}' >/dev/null
renew_refused '{"code":"protocol","message":"protocol error: the existing certificate is revoked; request a new certificate instead","retriesLeft":null,"statusCodes":[]}'
sim_ctl POST "/sim/certificates/$pki_a" '{"status":"VALID_ACTIVE","replaceable":false}' >/dev/null

echo "-- renewal before the replacement period (offset form, blanks kept; form without offset)"
sim_ctl POST "/sim/certificates/$pki_a" '{"replacementPeriodStartDate":" 2099-01-01T00:00:00+01:00 "}' >/dev/null
renew_refused '{"code":"not_yet_renewable","message":"the certificate cannot be renewed before  2099-01-01T00:00:00+01:00 ","retriesLeft":null,"statusCodes":[]}'
sim_ctl POST "/sim/certificates/$pki_a" '{"replacementPeriodStartDate":"2099-01-01T00:00:00.5"}' >/dev/null
renew_refused '{"code":"not_yet_renewable","message":"the certificate cannot be renewed before 2099-01-01T00:00:00.5","retriesLeft":null,"statusCodes":[]}'

echo "-- renewal after the validity"
sim_ctl POST "/sim/certificates/$pki_a" '{"replacementPeriodStartDate":"2020-01-01T00:00:00Z","validNotAfter":"2021-01-01T00:00:00"}' >/dev/null
renew_refused '{"code":"no_longer_renewable","message":"the certificate has expired and can no longer be renewed; request a new certificate","retriesLeft":null,"statusCodes":[]}'

echo "-- renewal accepted, carrying two base service usages"
sim_ctl POST "/sim/certificates/$pki_a" '{"replacementPeriodStartDate":"2020-01-01T00:00:00.123","validNotAfter":"2099-01-01T00:00:00+02:00","baseServiceUsages":["USAGE_A","USAGE_B"]}' >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 renew_certificate "$(renew_args "$p12_a")" 2>"$work/ev-renew") || fail "renewal: $out"
{ read -r p12_r; read -r pki_r; } < <(echo "$out" | outcome_fields issued)
[ "$p12_r" != "$p12_a" ] && [ -f "$p12_r" ] || fail "renewed keystore $p12_r"
[ "$(sha256sum "$p12_a")" = "$sha_a" ] || fail "the old keystore changed"
[ "$(steps "$work/ev-renew")" = "reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr,fetching_certificate,etk_start,etk_complete,building_p12,done" ] \
    || fail "renewal progress: $(steps "$work/ev-renew")"
[ "$(pin_purposes "$work/ev-renew")" = "authentication,signature" ] || fail "renewal PINs: $(pin_purposes "$work/ev-renew")"
sim_ctl GET /sim/requests | python3 -c '
import json,sys
rs=json.load(sys.stdin)
ops=[r["operation"] for r in rs]
assert ops[:2]==["getCertificateInfoForAuthenticationCertificate","version"], ops
assert rs[0]["signer"]["kind"]=="issued" and rs[0]["signer"]["publicKeyIdentifier"]==sys.argv[1], rs[0]["signer"]
body=[r for r in rs if r["operation"]=="generateCertificate"][0]["body"]
a=body.index("<core:BaseServiceUsage>USAGE_A</core:BaseServiceUsage><core:BaseServiceUsage>USAGE_B</core:BaseServiceUsage>")
assert body.count("BaseServiceUsage>")==4 and body.rindex("Contract>")<a<body.index("</v2:EHealthCSR>"), body' "$pki_a" \
    || fail "renewal requests"

echo "-- revocation"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" --pin 1234 revoke_certificate "{\"publicKeyIdentifier\":\"$pki_b\",\"reason\":\"superseded\",\"environment\":\"acceptance\"}" 2>"$work/ev-revoke") \
    || fail "revoke: $out"
[ "$out" = "null" ] || fail "revoke reply: $out"
[ "$(steps "$work/ev-revoke")" = "reading_card,generating_contract,done" ] || fail "revoke progress: $(steps "$work/ev-revoke")"
[ "$(pin_purposes "$work/ev-revoke")" = "signature" ] || fail "revoke PIN: $(pin_purposes "$work/ev-revoke")"
# The contract travels as lifted out of the reply: the same elements in the protocol namespace,
# standalone, between the identifier and the signature.
sim_ctl GET /sim/requests | python3 -c '
import json,re,sys
import xml.etree.ElementTree as ET
rs=json.load(sys.stdin)
assert [r["operation"] for r in rs]==["generateRevocationContract","revoke"], [r["operation"] for r in rs]
reply=ET.fromstring(rs[0]["reply"])
local=lambda e: e.tag.rsplit("}",1)[-1]
got=[e for e in reply.iter() if local(e)=="Contract"]
assert len(got)==1, got
body=rs[1]["body"]
start=body.index("</v2:PublicKeyIdentifier>")+len("</v2:PublicKeyIdentifier>")
end=re.search(r"<(\w+:)?Signature[ >]",body).start()
assert re.match(r"<(\w+:)?Signature[ >].*</(\w+:)?Signature></v2:RevokeRequest></soapenv:Body>", body[end:]), body[end:]
text=body[start:end]
assert text.startswith("<v2:Contract"), text
sent=ET.fromstring(text)
assert sent.tag=="{urn:be:fgov:ehealth:certra:protocol:v2}Contract", sent.tag
assert not (sent.text or "").strip() and not sent.attrib
def same(a,b,top=False):
    return a.tag==b.tag and a.attrib==b.attrib and (a.text or "")==(b.text or "") and (top or (a.tail or "")==(b.tail or "")) \
        and len(a)==len(b) and all(same(x,y) for x,y in zip(a,b))
assert len(sent)==len(got[0])>0 and all(same(x,y,True) for x,y in zip(sent,got[0])), text
assert rs[1]["signatureValid"] is True, rs[1]' || fail "revoke requests"

echo "-- revocation refused by the service: no PIN asked; PIN cancelled: no revoke sent"
revoke_a="{\"publicKeyIdentifier\":\"$pki_a\",\"reason\":\"keyCompromise\",\"environment\":\"acceptance\"}"
sim_ctl POST /sim/injections '{"operation":"generateRevocationContract","kind":"status","details":[{"code":"CERTIFICATE_NOT_REVOCABLE","message":"no"},{"code":"OTHER","message":"x"}]}' >/dev/null
out=$("$invoke" --pin 1234 revoke_certificate "$revoke_a" 2>"$work/ev-refuse") && fail "refused revocation succeeded: $out"
echo "$out" | python3 -c '
import json,sys
o=json.load(sys.stdin)
assert o["code"]=="status" and o["statusCodes"]==["CERTIFICATE_NOT_REVOCABLE","OTHER"], o' || fail "refusal reply: $out"
[ -z "$(pin_purposes "$work/ev-refuse")" ] || fail "PIN asked after a refused contract"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" --pin cancel revoke_certificate "$revoke_a" 2>"$work/ev-cancel") && fail "cancelled revocation succeeded: $out"
echo "$out" | grep -q '"code":"pin_cancelled"' || fail "cancel reply: $out"
[ "$(steps "$work/ev-cancel")" = "reading_card,generating_contract" ] || fail "cancel progress: $(steps "$work/ev-cancel")"
[ "$(sim_ctl GET /sim/requests | python3 -c 'import json,sys; print(",".join(r["operation"] for r in json.load(sys.stdin)))')" = generateRevocationContract ] \
    || fail "a revoke was sent after the PIN was cancelled"
out=$("$invoke" revoke_certificate "{\"publicKeyIdentifier\":\"$pki_a\",\"reason\":\"stolen\",\"environment\":\"acceptance\"}" 2>"$work/ev-reason") \
    && fail "unknown reason accepted: $out"
echo "$out" | grep -q 'invalid args `reason` for command `revoke_certificate`' || fail "unknown reason reply: $out"
grep -q 'vellum://' "$work/ev-reason" && fail "events for an unknown reason"

echo "-- list_certificates with the PIN cancelled"
out=$("$invoke" --pin cancel list_certificates '{"environment":"acceptance"}' 2>"$work/ev-list-cancel") && fail "cancelled list: $out"
echo "$out" | grep -q '"code":"pin_cancelled"' || fail "cancelled list reply: $out"
[ "$(steps "$work/ev-list-cancel")" = "reading_card,fetching_certificate_info" ] || fail "cancelled list progress"

echo "-- list_certificates with several certificates, one without details"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" --pin 1234 list_certificates '{"environment":"acceptance"}' 2>"$work/ev-list") || fail "list: $out"
[ "$(steps "$work/ev-list")" = "reading_card,fetching_certificate_info,done" ] || fail "list progress: $(steps "$work/ev-list")"
reply=$(sim_ctl GET /sim/requests | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["reply"])')
echo "$out" | python3 -c '
import json,re,sys
keys,a,b,p,r,reply=sys.argv[1:]
raw=sys.stdin.read().rstrip("\n")
l=json.loads(raw)
assert raw==json.dumps(l,separators=(",",":"),ensure_ascii=False), "not compact"
assert [c["publicKeyIdentifier"] for c in l]==re.findall(r"PublicKeyIdentifier>([0-9A-F]+)<",reply), "not in reply order"
by={c["publicKeyIdentifier"]:c for c in l}
assert sorted(by)==sorted([a,b,p,r]), list(by)
for c in l: assert list(c)==json.loads(keys), list(c)
assert by[b]["authenticationCertificateStatus"]=="REVOKED", by[b]
assert by[a]["authenticationCertificateStatus"]=="VALID_ACTIVE" and by[a]["baseServiceUsages"]==["USAGE_A","USAGE_B"], by[a]
assert by[r]["baseServiceUsages"]==["USAGE_A","USAGE_B"] and by[r]["dn"], by[r]
assert by[a]["replacementPeriodStartDate"]=="2020-01-01T00:00:00.123" and by[a]["validNotAfter"]=="2099-01-01T00:00:00+02:00", by[a]
assert all(by[p][k] is None for k in ["serialNumber","dn","issuerDn","validNotBefore","validNotAfter"]), by[p]
assert by[p]["authenticationCertificateStatus"]=="IN_PROGRESS", by[p]' "$cert_keys" "$pki_a" "$pki_b" "$pki_p" "$pki_r" "$reply" \
    || fail "list reply: $out"
echo "certificate commands end to end: all checks passed"
