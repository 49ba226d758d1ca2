#!/usr/bin/env bash
# request_certificate through vellum-invoke on the real PC/SC stack and ehealth-sim with texts
# that XML 1.0 cannot carry: refused before any PIN, request or file; entities of a valid text
# reach the server as signed.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
mkdir -p "$keystores"

contact_args() { # FIELD JSON-STRING
    python3 - "$1" "$2" <<'PY'
import json, sys
contact = {"emailPrivate": "dr@example.be", "emailGeneral": None, "phonePrivate": "+32 2 555 01 01", "phoneGeneral": None}
contact[sys.argv[1]] = json.loads(sys.argv[2])
print(json.dumps({"contact": contact, "environment": "acceptance", "p12Password": "correct horse 1"}))
PY
}

# field | value as JSON | what the message names
cases=(
    'phonePrivate|"0470\u0001123456"|phonePrivate cannot go into a request: U+0001 at byte 4 is not allowed in XML 1.0'
    'phonePrivate|"0470\u001f123456"|phonePrivate cannot go into a request: U+001F at byte 4 is not allowed in XML 1.0'
    'emailPrivate|"dr\uffff@example.be"|emailPrivate cannot go into a request: U+FFFF at byte 2 is not allowed in XML 1.0'
    'emailGeneral|"a\u0000b@example.be"|emailGeneral cannot go into a request: U+0000 at byte 1 is not allowed in XML 1.0'
    'phoneGeneral|"\ufffe"|phoneGeneral cannot go into a request: U+FFFE at byte 0 is not allowed in XML 1.0'
)
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r field value message <<<"$c"
    n=$((n + 1))
    echo "-- $field $value"
    sim_ctl DELETE /sim/requests >/dev/null
    "$invoke" --pin 1234 --pin 1234 request_certificate "$(contact_args "$field" "$value")" >"$t/r$n" 2>"$t/e$n" &&
        fail "accepted: $(cat "$t/r$n")"
    check error "$t/r$n" crypto "crypto error: $message" || fail "reply: $(cat "$t/r$n")"
    [ -z "$(check pins "$t/e$n")" ] || fail "a PIN was asked: $(check pins "$t/e$n")"
    sim_requests "$t/q$n"
    [ "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$t/q$n")" = 0 ] ||
        fail "the server was called: $(cut -c1-400 "$t/q$n")"
    [ -z "$(ls -A "$keystores")" ] || fail "files written: $(ls -A "$keystores")"
done

echo "-- entities of a valid text reach the server as signed"
sim_ctl DELETE /sim/requests >/dev/null
"$invoke" --pin 1234 --pin 1234 request_certificate "$(contact_args emailGeneral '"R&D <1 & 2>@example.be"')" \
    >"$t/r-ok" 2>"$t/e-ok" || fail "request: $(cat "$t/r-ok")"
check issued "$t/r-ok" >/dev/null || fail "issued reply: $(cat "$t/r-ok")"
sim_requests "$t/q-ok"
check signers "$t/q-ok" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"
python3 - "$t/q-ok" <<'PY' || fail "the signed request lost its entities"
import json, sys
bodies = [r["body"] for r in json.load(open(sys.argv[1])) if r.get("operation") == "generateCertificate"]
assert len(bodies) == 1, bodies
assert "<core:EmailGeneral>R&amp;D &lt;1 &amp; 2&gt;@example.be</core:EmailGeneral>" in bodies[0], bodies[0][:2000]
PY
echo PASS
