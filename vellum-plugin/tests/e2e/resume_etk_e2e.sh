#!/usr/bin/env bash
# resume_certificate_request, complete_etk and activate_etk through vellum-invoke on the real
# PC/SC stack (pcscd + vpcd + virtual eID card) against ehealth-sim over HTTPS on loopback.
set -euo pipefail
source "$(dirname "$0")/stack_env.sh"
work="$VELLUM_TESTENV_DIR/work"; mkdir -p "$work"
pass="correct horse 1"
request='{"contact":{"emailPrivate":"dr@example.be","emailGeneral":null,"phonePrivate":"+32 2 555 01 01","phoneGeneral":null},"environment":"acceptance","p12Password":"'"$pass"'"}'
fail() { echo "FAIL: $*"; exit 1; }
keystore_args() { printf '{"keystorePath":"%s","p12Password":"%s"}' "$1" "${2:-$pass}"; }
steps() {
  python3 -c '
import json,sys
print(",".join(json.loads(l)["payload"]["step"] for l in open(sys.argv[1]) if l.startswith("{") and json.loads(l)["event"]=="vellum://progress"))' "$1"
}
# The JSON value at a Python expression over the reply `o`.
field() { python3 -c 'import json,sys; o=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
etk_status() {
  sim_ctl GET /sim/state | python3 -c '
import json,sys
print([c["etk"]["status"] for c in json.load(sys.stdin)["certificates"] if c["public_key_identifier"]==sys.argv[1]][0])' "$1"
}
# The number of private keys in a keystore, and the bag attributes openssl shows for it.
key_count() { openssl pkcs12 -legacy -in "$1" -passin "pass:$pass" -nocerts -nodes 2>/dev/null | grep -c 'BEGIN PRIVATE KEY'; }
bag_attributes() { openssl pkcs12 -legacy -in "$1" -passin "pass:$pass" -nodes -info 2>/dev/null | grep -E '^ *(friendlyName|localKeyID|Bag Attributes)' | sed 's/^ *//'; }
manual_request() {
  sim_ctl POST /sim/settings '{"manualValidation":true}' >/dev/null
  local out
  out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$request" 2>/dev/null) || fail "request: $out"
  [ "$(field "$out" 'o["status"],o["reason"]')" = "('pending', 'manual_validation')" ] || fail "manual reply: $out"
  sim_ctl POST /sim/settings '{"manualValidation":false}' >/dev/null
  echo "$out"
}

echo "-- manual validation, approved in the simulator, resumed to issued"
out=$(manual_request) || { echo "$out"; exit 1; }
p12=$(field "$out" 'o["pending"]["path"]'); pki=$(field "$out" 'o["pending"]["publicKeyIdentifier"]')
[ -f "$p12.pending.json" ] || fail "no sidecar beside $p12"
sim_ctl POST /sim/approve "{\"publicKeyIdentifier\":\"$pki\"}" >/dev/null
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>"$work/events1") || fail "resume: $out"
[ "$(field "$out" 'o["status"]')" = issued ] || fail "resume reply: $out"
[ "$(field "$out" 'o["certificate"]["p12Path"]')" = "$p12" ] || fail "resume path: $out"
[ "$(field "$out" 'o["certificate"]["publicKeyIdentifier"]')" = "$pki" ] || fail "resume identifier: $out"
[ "$(steps "$work/events1")" = "fetching_certificate,etk_start,etk_complete,building_p12,done" ] || fail "progress: $(steps "$work/events1")"
[ ! -e "$p12.pending.json" ] || fail "sidecar left after the resume"
[ "$(key_count "$p12")" = 2 ] || fail "the resumed keystore does not hold two keys"
[ "$(stat -c %a "$p12")" = 600 ] || fail "keystore mode $(stat -c %a "$p12")"
issued="$p12"

echo "-- sidecar deleted by hand: rebuilt record, sidecar written anew while still pending"
out=$(manual_request) || { echo "$out"; exit 1; }
p12=$(field "$out" 'o["pending"]["path"]'); pki=$(field "$out" 'o["pending"]["publicKeyIdentifier"]')
name=$(basename "$p12"); cn=${name% *}
rm "$p12.pending.json"
sim_ctl DELETE /sim/requests >/dev/null
# Refused at the first attempt: still pending, without the pauses of five attempts (how many
# and how far apart is checked with the pauses recorded, against the simulator).
sim_ctl POST /sim/injections '{"operation":"getCertificate","kind":"status","statusMessage":"refused","details":[{"code":"SIM_REFUSED","message":"refused"}]}' >/dev/null
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>/dev/null) || fail "resume without sidecar: $out"
sim_ctl DELETE /sim/injections >/dev/null
python3 - "$out" "$p12" "$cn" "$pki" <<'EOF' || fail "rebuilt record: $out"
import json,sys,os
o=json.loads(sys.argv[1]); p12,cn,pki=sys.argv[2:5]
assert o["status"]=="pending" and o["reason"]=="not_delivered", o
assert o["detail"]=="eHealth status urn:be:fgov:ehealth:2.0:status:Requester: SIM_REFUSED: refused", o
p=o["pending"]
assert list(p)==["path","commonName","ssin","firstNames","lastName","publicKeyIdentifier","automaticallyValidated","environment","createdAt"], p
assert p["path"]==p12 and p["commonName"]==cn and p["publicKeyIdentifier"]==pki, p
assert p["ssin"]==(cn[5:] if cn.startswith("SSIN=") else ""), p
assert p["firstNames"]=="" and p["lastName"]=="" and p["automaticallyValidated"] is None and p["environment"]=="acceptance", p
s=json.load(open(p12+".pending.json"))
assert s["version"]==3 and s["common_name"]==cn and s["automatically_validated"] is None and s["public_key_identifier"]==pki, s
assert s["created_at"]==p["createdAt"] and s["warnings"]==[], s
assert oct(os.stat(p12+".pending.json").st_mode & 0o777)=="0o600"
EOF
n=$(sim_ctl GET '/sim/requests?operation=getCertificate' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$n" = 1 ] || fail "the resume polled $n times after a refusal"
sim_ctl POST /sim/approve "{\"publicKeyIdentifier\":\"$pki\"}" >/dev/null
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>/dev/null) || fail "second resume: $out"
[ "$(field "$out" 'o["status"]')" = issued ] || fail "second resume reply: $out"
[ ! -e "$p12.pending.json" ] || fail "rebuilt sidecar left after the issue"

# A sidecar that cannot be read hides no request: the listing shows it from its keystore and
# warns with the sidecar's name, a resume rebuilds its record and leaves the sidecar as it is
# while the request is pending, and completes the request once eHealth delivers. One of a newer
# format is listed too, but its resume refuses to touch it.
# name | how the sidecar is spoilt (python, s: its text) | the resume's error, empty when it resumes
while IFS='|' read -r name spoil refused <&3; do
  echo "-- sidecar $name: listed, and $([ -z "$refused" ] && echo resumed || echo refused)"
  out=$(manual_request) || { echo "$out"; exit 1; }
  p12=$(field "$out" 'o["pending"]["path"]'); pki=$(field "$out" 'o["pending"]["publicKeyIdentifier"]')
  name_of=$(basename "$p12"); cn=${name_of% *}
  python3 -c 'import re,sys; s=open(sys.argv[1]).read(); open(sys.argv[1],"w").write('"$spoil"')' "$p12.pending.json"
  spoilt=$(sha256sum <"$p12.pending.json")
  "$invoke" list_pending_requests >"$work/list-$name" 2>"$work/list-log-$name" || fail "$name: listing: $(cat "$work/list-$name")"
  python3 - "$work/list-$name" "$p12" "$cn" <<'EOF' || fail "$name: listing: $(cat "$work/list-$name")"
import json,sys
listed=[p for p in json.load(open(sys.argv[1])) if p["path"]==sys.argv[2]]
assert len(listed)==1, listed
p=listed[0]
assert p["commonName"]==sys.argv[3] and p["publicKeyIdentifier"]=="" and p["environment"]=="acceptance", p
assert p["firstNames"]=="" and p["lastName"]=="" and p["automaticallyValidated"] is None, p
EOF
  grep -qF "cannot read sidecar $p12.pending.json: " "$work/list-log-$name" || fail "$name: no warning: $(cat "$work/list-log-$name")"
  [ "$(sha256sum <"$p12.pending.json")" = "$spoilt" ] || fail "$name: the listing changed the sidecar"
  sim_ctl POST /sim/injections '{"operation":"getCertificate","kind":"status","statusMessage":"refused","details":[{"code":"SIM_REFUSED","message":"refused"}]}' >/dev/null
  out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>"$work/resume-log-$name") || :
  sim_ctl DELETE /sim/injections >/dev/null
  [ "$(sha256sum <"$p12.pending.json")" = "$spoilt" ] || fail "$name: the resume changed the sidecar"
  if [ -n "$refused" ]; then
    [ "$(field "$out" 'o["code"],o["message"]')" = "('io', '$refused')" ] || fail "$name: resume reply: $out"
    grep -q 'vellum://progress' "$work/resume-log-$name" && fail "$name: the refused resume went on"
    out=$("$invoke" discard_pending_request "{\"keystorePath\":\"$p12\"}" 2>/dev/null) || fail "$name: discard: $out"
    continue
  fi
  [ "$(field "$out" 'o["status"],o["reason"],o["pending"]["commonName"],o["pending"]["publicKeyIdentifier"]')" = \
    "('pending', 'not_delivered', '$cn', '$pki')" ] || fail "$name: resume reply: $out"
  grep -qF "cannot read sidecar $p12.pending.json: " "$work/resume-log-$name" || fail "$name: no warning: $(cat "$work/resume-log-$name")"
  sim_ctl POST /sim/approve "{\"publicKeyIdentifier\":\"$pki\"}" >/dev/null
  out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>/dev/null) || fail "$name: second resume: $out"
  [ "$(field "$out" 'o["status"],o["certificate"]["p12Path"],o["certificate"]["publicKeyIdentifier"]')" = "('issued', '$p12', '$pki')" ] ||
    fail "$name: second resume reply: $out"
  [ ! -e "$p12.pending.json" ] || fail "$name: the sidecar stayed beside the issued keystore"
done 3<<'EOF_CASES'
truncated|s[:len(s)//2]|
empty|""|
bad date|re.sub(r"(\"created_at\": \"[0-9-]+)T", r"\1X", s)|
version 99|s.replace("\"version\": 3", "\"version\": 99")|io error: pending request: unsupported format version 99 (expected 3): a newer version of this program wrote it; resume the request with that version
EOF_CASES

echo "-- resume of an issued keystore: keystore_completed, stale sidecar removed"
echo '{}' > "$issued.pending.json"
before=$(sha256sum < "$issued")
out=$("$invoke" resume_certificate_request "$(keystore_args "$issued")" 2>/dev/null) && fail "resume of issued: $out"
[ "$(field "$out" 'o["code"]')" = keystore_completed ] || fail "issued reply: $out"
[ ! -e "$issued.pending.json" ] || fail "stale sidecar kept"
[ "$(sha256sum < "$issued")" = "$before" ] || fail "issued keystore changed"

echo "-- complete_etk on a keystore that holds the authentication entry only (written by openssl)"
only="$work/Dr Only 20260102-030405.acc-p12"
authentication_only "$issued" "$only" "$pass"
openssl x509 -in <(openssl pkcs12 -legacy -in "$only" -passin "pass:$pass" -nokeys -clcerts 2>/dev/null) >"$work/auth.crt"
echo '{"left":"over"}' > "$only.pending.json"
auth_pki=$(openssl x509 -in "$work/auth.crt" -noout -pubkey | openssl pkey -pubin -outform DER | python3 -c '
import sys,hashlib
d=sys.stdin.buffer.read()
# SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING }; hash the BIT STRING contents after its unused-bits byte.
def hdr(b,i):
    l=b[i+1]; i+=2
    if l&0x80:
        n=l&0x7f; l=int.from_bytes(b[i:i+n],"big"); i+=n
    return i,l
i,_=hdr(d,0); j,l=hdr(d,i); i=j+l; j,l=hdr(d,i)
print(hashlib.sha1(d[j+1:j+l]).hexdigest().upper())')
sim_ctl POST /sim/settings '{"toBeActivated":true}' >/dev/null
out=$("$invoke" complete_etk "$(keystore_args "$only")" 2>"$work/events2") || fail "complete_etk: $out"
python3 - "$out" "$only" "$auth_pki" <<'EOF' || fail "complete_etk reply: $out"
import json,sys,base64
o=json.loads(sys.argv[1])
assert list(o)==["p12Path","p12Base64","subject","notAfter","publicKeyIdentifier","etkToBeActivated","warnings"], o
assert o["p12Path"]==sys.argv[2] and o["publicKeyIdentifier"]==sys.argv[3], o
assert o["etkToBeActivated"] is True and o["warnings"]==[], o
assert open(sys.argv[2],"rb").read()==base64.b64decode(o["p12Base64"])
EOF
[ "$(steps "$work/events2")" = "etk_start,etk_complete,building_p12,done" ] || fail "complete progress: $(steps "$work/events2")"
[ ! -e "$only.pending.json" ] || fail "leftover sidecar kept"
[ "$(key_count "$only")" = 2 ] || fail "completed keystore does not hold two keys"
# Exactly the writer's attributes: friendlyName and localKeyID on the two entries' bags, none
# on the chain certificates, nothing carried over from the file openssl wrote.
attributes=$(bag_attributes "$only" | sed -E 's/(localKeyID:).*/\1/; s/(friendlyName: )[0-9]+$/\1SERIAL/' | tr '\n' '|')
expected="Bag Attributes|localKeyID:|friendlyName: Authentication|Bag Attributes: <No Attributes>|Bag Attributes|localKeyID:|friendlyName: SERIAL|Bag Attributes: <No Attributes>|Bag Attributes: <No Attributes>|Bag Attributes|localKeyID:|friendlyName: Authentication|Bag Attributes|localKeyID:|friendlyName: SERIAL|"
[ "$attributes" = "$expected" ] || fail "bag attributes: $attributes"
inspected=$("$invoke" inspect_keystore "$(keystore_args "$only")" 2>/dev/null || true)
if [ "$(field "$inspected" 'o.get("code")' 2>/dev/null)" = other ]; then
  echo "   (inspect_keystore not built yet; openssl counted the keys)"
else
  [ "$(field "$inspected" 'o["hasEtk"]')" = True ] || fail "inspect_keystore after complete_etk: $inspected"
fi

echo "-- complete_etk on a complete keystore: keystore_completed, file unchanged"
before=$(sha256sum < "$only")
out=$("$invoke" complete_etk "$(keystore_args "$only")" 2>/dev/null) && fail "second complete_etk: $out"
[ "$(field "$out" 'o["code"]')" = keystore_completed ] || fail "second complete_etk reply: $out"
[ "$(sha256sum < "$only")" = "$before" ] || fail "complete keystore changed"

echo "-- activate_etk"
[ "$(etk_status "$auth_pki")" = WAIT_FOR_ACTIVATION ] || fail "ETK before activation: $(etk_status "$auth_pki")"
out=$("$invoke" activate_etk "{\"p12Path\":\"$only\",\"p12Password\":\"$pass\",\"environment\":\"acceptance\"}" 2>"$work/events3") || fail "activate_etk: $out"
[ "$out" = null ] || fail "activate reply: $out"
[ "$(etk_status "$auth_pki")" = VALID_ACTIVE ] || fail "ETK after activation: $(etk_status "$auth_pki")"
grep -q 'vellum://progress' "$work/events3" && fail "activate_etk reported progress"
sim_ctl GET '/sim/requests?operation=activateETK' | python3 -c '
import json,sys
r=json.load(sys.stdin)[-1]
assert r["signatureValid"] and r["signer"]["publicKeyIdentifier"]==sys.argv[1], r
assert "<v2:ActivateETKRequest" in r["body"] and "</v2:ActivateETKRequest>" in r["body"]' "$auth_pki" || fail "activateETK request"
out=$("$invoke" activate_etk "{\"p12Path\":\"$only\",\"p12Password\":\"wrong\",\"environment\":\"acceptance\"}" 2>/dev/null) && fail "activate with a wrong password: $out"
[ "$(field "$out" 'o["code"]')" = wrong_password ] || fail "activate wrong password reply: $out"
echo "resume, complete_etk and activate_etk end to end: all checks passed"
