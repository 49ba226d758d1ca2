#!/usr/bin/env bash
# request_certificate through vellum-invoke on the real stack when getCertificate delivers a
# certificate of the requester's key that no keystore can use: expired, valid only from a day
# ahead, or not signed by the CA certificate delivered with it (and one of another key, alike),
# or with a CA certificate of 2.2 MB (which would make a keystore its reader refuses).
# Each time the request stays pending before any ETK is registered, its keystore and sidecar
# stay as they were and it is listed, and a resume delivered the same leaves it so; once eHealth
# delivers the sound certificate, a resume completes it.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
card_steps="reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr"
date_re='[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT'
clock_re="; the clock of this computer says $date_re"
prefix="protocol error: getCertificate delivered a certificate"

while IFS='|' read -r kind pattern; do
    echo "-- getCertificate delivers a certificate: $kind"
    sim_ctl DELETE /sim/requests >/dev/null
    sim_ctl POST /sim/injections "{\"operation\":\"getCertificate\",\"kind\":\"$kind\"}" >/dev/null
    request "$t/r-$kind" "$t/e-$kind" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r-$kind")"
    sim_ctl DELETE /sim/injections >/dev/null
    p12=$(check pending_like "$t/r-$kind" not_delivered "$pattern") || fail "reply: $(cat "$t/r-$kind")"
    [ "$(check steps "$t/e-$kind")" = "$card_steps,fetching_certificate" ] ||
        fail "progress: $(check steps "$t/e-$kind")"
    sim_requests "$t/q-$kind"
    [ "$(check count "$t/q-$kind" getCertificate)" = 1 ] || fail "getCertificate calls: $(check count "$t/q-$kind" getCertificate)"
    [ "$(check count "$t/q-$kind" startETKRegistration)" = 0 ] || fail "an ETK registration was started"
    check inspect "$p12" "$password" pending >/dev/null || fail "the keystore left is not the pending one"
    "$invoke" list_pending_requests >"$t/l-$kind" 2>/dev/null || fail "list_pending_requests: $(cat "$t/l-$kind")"
    python3 -c 'import json,sys; sys.exit(0 if any(p["path"]==sys.argv[2] for p in json.load(open(sys.argv[1]))) else 1)' \
        "$t/l-$kind" "$p12" || fail "the request is not listed: $(cat "$t/l-$kind")"

    # A resume delivered the same certificate leaves the request pending alike.
    sim_ctl POST /sim/injections "{\"operation\":\"getCertificate\",\"kind\":\"$kind\"}" >/dev/null
    "$invoke" resume_certificate_request "{\"keystorePath\":\"$p12\",\"p12Password\":\"$password\"}" \
        >"$t/u-$kind" 2>/dev/null || fail "resume with the injection: $(cat "$t/u-$kind")"
    sim_ctl DELETE /sim/injections >/dev/null
    [ "$(check pending_like "$t/u-$kind" not_delivered "$pattern")" = "$p12" ] ||
        fail "resume with the injection: $(cat "$t/u-$kind")"
    sim_requests "$t/w-$kind"
    [ "$(check count "$t/w-$kind" startETKRegistration)" = 0 ] || fail "the resume started an ETK registration"
    check inspect "$p12" "$password" pending >/dev/null || fail "the resume left no pending keystore"

    # The injection is dropped: the simulator delivers the sound certificate again.
    "$invoke" resume_certificate_request "{\"keystorePath\":\"$p12\",\"p12Password\":\"$password\"}" \
        >"$t/s-$kind" 2>"$t/se-$kind" || fail "resume: $(cat "$t/s-$kind")"
    resumed=$(check issued "$t/s-$kind") || fail "resume reply: $(cat "$t/s-$kind")"
    [ "$resumed" = "$p12" ] || fail "resumed into $resumed, not $p12"
    check final "$p12" "$password" ec-p384 >/dev/null || fail "final keystore content"
    check inspect "$p12" "$password" issued >/dev/null || fail "the resumed keystore does not inspect as issued"
done <<EOF
expired_certificate|$prefix that expired on $date_re$clock_re
not_yet_valid_certificate|$prefix that is valid only from $date_re$clock_re
foreign_ca_certificate|$prefix that the CA certificate delivered with it did not sign
other_key_certificate|$prefix for another key
huge_ca_certificate|$prefix of [0-9]+ bytes, more than the 65536 a keystore keeps
EOF
echo "delivered certificates end to end: all checks passed"
