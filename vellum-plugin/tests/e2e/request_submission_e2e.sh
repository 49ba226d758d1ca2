#!/usr/bin/env bash
# request_certificate and renew_certificate on the real stack when generateCertificate gets no
# answer that can be taken, or the process ends while it waits for one. The request is
# checkpointed before it leaves, so its key stays: the reply is pending not_delivered, the
# pending list shows the request and a resume completes it once eHealth holds the certificate.
# So it is with an answer that says the request failed after eHealth took it (a status that is
# not exactly the refusal of this request, or the refusal of a second send), and with a refusal
# of this request whose codes do not say that its content was refused: without detail, a code
# a repeated send can cause, or a code not known here. Such a refusal that eHealth took for
# good stays pending until the resume reports eHealth's answer and the user discards it. A
# refusal of this request's content (INVALID_CSR) leaves no file.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
mkdir -p "$keystores"
card_steps="reading_card,fetching_qualities,generating_contract,generating_keys,submitting_csr"
issued_steps="$card_steps,fetching_certificate,etk_start,etk_complete,building_p12,done"
files() { find "$keystores" -mindepth 1 -printf '%f\n' | sort; }
sim_count() { sim_ctl GET "/sim/requests?operation=$1" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
# An injection (an object, or an array of them) on generateCertificate.
on_generate_certificate() {
    python3 -c 'import json,sys; v=json.loads(sys.argv[1]); [i.update(operation="generateCertificate") for i in (v if isinstance(v, list) else [v])]; print(json.dumps(v))' "$1"
}

# What is left of the request of keystore P12 once it is kept: when the simulator holds its
# certificate a resume completes it, otherwise a resume leaves it pending and a discard takes it.
settle() {
    local name=$1 p12=$2 held=$3
    "$invoke" resume_certificate_request "{\"keystorePath\":\"$p12\",\"p12Password\":\"$password\"}" \
        >"$t/resume-$name" 2>/dev/null || fail "$name resume: $(cat "$t/resume-$name")"
    if [ "$held" = yes ]; then
        [ "$(check issued "$t/resume-$name")" = "$p12" ] || fail "$name resume reply: $(cat "$t/resume-$name")"
        pki=$(check inspect "$p12" "$password" issued) || fail "$name: the resumed keystore is not issued"
        sim_ctl GET /sim/state >"$t/held-$name"
        python3 -c 'import json,sys; assert [c["status"] for c in json.load(open(sys.argv[1]))["certificates"] if c["public_key_identifier"] == sys.argv[2]] == ["VALID_ACTIVE"]' \
            "$t/held-$name" "$pki" || fail "$name: eHealth holds no certificate of the keystore's key $pki"
    else
        check pending "$t/resume-$name" not_delivered \
            "eHealth status urn:be:fgov:ehealth:2.0:status:Requester: UNKNOWN_PUBLIC_KEY_IDENTIFIER: no request for this public key" \
            >/dev/null || fail "$name resume reply: $(cat "$t/resume-$name")"
        out=$("$invoke" discard_pending_request "{\"keystorePath\":\"$p12\"}" 2>/dev/null) || fail "$name discard: $out"
        [ ! -e "$p12" ] && [ ! -e "$p12.pending.json" ] || fail "$name: the discard left files"
    fi
}

# COMMAND (request_certificate or renew_certificate) with ARGS, its generateCertificate answer
# spoilt by INJECTION (without its operation): kept, the detail matching DETAIL (a regular
# expression); HELD says whether the simulator issued the certificate all the same, SENDS how
# often the simulator received the request (1 unless given).
kept_case() {
    local command=$1 args=$2 name=$3 injection=$4 detail=$5 held=$6 sends=${7:-1}
    echo "-- $command, $name: kept, pending not_delivered"
    sim_ctl DELETE /sim/requests >/dev/null
    sim_ctl POST /sim/injections "$(on_generate_certificate "$injection")" >/dev/null
    "$invoke" --pin 1234 --pin 1234 "$command" "$args" >"$t/r-$name" 2>"$t/e-$name" ||
        fail "$name: $(cat "$t/r-$name")"
    sim_ctl DELETE /sim/injections >/dev/null
    [ "$(check pins "$t/e-$name")" = "authentication/null,signature/null" ] || fail "$name PIN requests: $(check pins "$t/e-$name")"
    [ "$(check steps "$t/e-$name")" = "$card_steps" ] || fail "$name progress: $(check steps "$t/e-$name")"
    [ "$(sim_count generateCertificate)" = "$sends" ] || fail "$name: generateCertificate was not received $sends times"
    sim_ctl GET /sim/state >"$t/s-$name"
    p12=$(check kept "$t/r-$name" "$password" "$t/s-$name" "$detail" "$held") || fail "$name reply: $(cat "$t/r-$name")"
    settle "$name" "$p12" "$held"
}

# name | injection on generateCertificate | detail | the simulator holds the certificate | how
# often it received the request
while IFS='|' read -r name injection detail held sends <&3; do
    kept_case request_certificate "$args" "$name" "$injection" "$detail" "$held" "$sends"
done 3<<'EOF'
no_identifier|{"kind":"omit","elements":["PublicKeyIdentifier"]}|protocol error: generateCertificate response has no PublicKeyIdentifier|yes
hang_up|{"kind":"hang_up"}|transport error: .+|yes
cut_in_identifier|{"kind":"truncate","elements":["PublicKeyIdentifier"],"keep":10}|protocol error: .+|yes
closed_in_identifier|{"kind":"truncate","variant":"closed","elements":["PublicKeyIdentifier"],"keep":10}|transport error: .+|yes
other_key|{"kind":"element_text","variant":"replace","elements":["PublicKeyIdentifier"],"body":"0123456789ABCDEF0123456789ABCDEF01234567"}|protocol error: generateCertificate response names the key "0123456789ABCDEF0123456789ABCDEF01234567", not the new key [0-9A-F]{40}, which stays the request's name|yes
soap_fault|{"kind":"fault"}|protocol error: SOAP fault soapenv:Server: simulated fault|no
slower_than_the_stall_limit|{"kind":"delay","seconds":90}|transport error: .+|yes
responder|{"kind":"status_after_acting","statusCode":"urn:be:fgov:ehealth:2.0:status:Responder","statusMessage":"try later"}|eHealth status urn:be:fgov:ehealth:2.0:status:Responder: try later|yes
padded_success|{"kind":"status_after_acting","statusCode":" urn:be:fgov:ehealth:2.0:status:Success "}|eHealth status  urn:be:fgov:ehealth:2.0:status:Success : |yes
no_status_code|{"kind":"status_after_acting","statusCode":null,"details":[{"code":"INVALID_CSR","message":"bad CSR"}]}|eHealth status : INVALID_CSR: bad CSR|yes
status_code_of_another_namespace|{"kind":"status_after_acting","statusCodeNamespace":"urn:oasis:names:tc:SAML:2.0:protocol","details":[{"code":"INVALID_CSR","message":"bad CSR"}]}|eHealth status : INVALID_CSR: bad CSR|yes
another_requests_refusal|[{"kind":"status_after_acting","inResponseTo":"_0123456789ABCDEF0123456789ABCDEF","details":[{"code":"INVALID_CSR","message":"bad CSR"}]},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: INVALID_CSR: bad CSR|yes
refusal_naming_the_key|{"kind":"status_after_acting","details":[{"code":"INVALID_CSR","message":"bad CSR"}]}|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: INVALID_CSR: bad CSR|yes
in_progress|[{"kind":"status_after_acting","details":[{"code":"REQUEST_IN_PROGRESS","message":"a request is in progress"}]},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: REQUEST_IN_PROGRESS: a request is in progress|yes
ongoing|[{"kind":"status_after_acting","details":[{"code":"ONGOING_REQUEST","message":"ongoing"}]},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: ONGOING_REQUEST: ongoing|yes
too_many|[{"kind":"status_after_acting","details":[{"code":"TOO_MANY_REQUESTS","message":"slow down"}]},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: TOO_MANY_REQUESTS: slow down|yes
no_detail|[{"kind":"status_after_acting"},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: |yes
unknown_code_refusal|{"kind":"status","details":[{"code":"CSR_SUBJECT_NOT_ALLOWED","message":"not for this subject"}]}|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: CSR_SUBJECT_NOT_ALLOWED: not for this subject|no
taken_twice|{"kind":"retried"}|eHealth status urn:be:fgov:ehealth:2.0:status:Requester: INVALID_CONTRACT: the contract is not one this service handed out, or was changed|yes|2
EOF

# name | injection on generateCertificate
while IFS='|' read -r name injection <&3; do
    echo "-- identifier $name: the request goes on under the key's identifier"
    sim_ctl DELETE /sim/requests >/dev/null
    sim_ctl POST /sim/injections "$(on_generate_certificate "$injection")" >/dev/null
    request "$t/r-$name" "$t/e-$name" --pin 1234 --pin 1234 || fail "$name: $(cat "$t/r-$name")"
    sim_ctl DELETE /sim/injections >/dev/null
    p12=$(check issued "$t/r-$name") || fail "$name reply: $(cat "$t/r-$name")"
    [ "$(check steps "$t/e-$name")" = "$issued_steps" ] || fail "$name progress: $(check steps "$t/e-$name")"
    pki=$(check inspect "$p12" "$password" issued) || fail "$name: the keystore is not issued"
    python3 -c 'import json,sys; o=json.load(open(sys.argv[1])); assert o["certificate"]["publicKeyIdentifier"]==sys.argv[2], o' \
        "$t/r-$name" "$pki" || fail "$name: the reply does not name the key $pki"
    [ "$(sim_count getCertificate)" = 1 ] || fail "$name: getCertificate calls $(sim_count getCertificate)"
done 3<<'EOF'
lower_case|{"kind":"element_text","variant":"lower_case","elements":["PublicKeyIdentifier"]}
padded|{"kind":"element_text","variant":"padded","elements":["PublicKeyIdentifier"]}
EOF

echo "-- a refusal eHealth states: its error, no file left"
before=$(files)
sim_ctl DELETE /sim/requests >/dev/null
sim_ctl POST /sim/injections "$(on_generate_certificate '{"kind":"status","statusMessage":"bad CSR","details":[{"code":"INVALID_CSR","message":"bad CSR"}]}')" >/dev/null
request "$t/r-refused" "$t/e-refused" --pin 1234 --pin 1234 && fail "the refusal succeeded: $(cat "$t/r-refused")"
sim_ctl DELETE /sim/injections >/dev/null
check error "$t/r-refused" status "eHealth status urn:be:fgov:ehealth:2.0:status:Requester: INVALID_CSR: bad CSR" ||
    fail "refusal reply: $(cat "$t/r-refused")"
[ "$(sim_count generateCertificate)" = 1 ] || fail "the refused request was not sent once"
[ "$(files)" = "$before" ] || fail "files left by the refused request: $(files)"
[ "$("$invoke" list_pending_requests 2>/dev/null)" = "[]" ] || fail "pending after the refusal: $("$invoke" list_pending_requests)"

# A signal that ends the process while it waits for the answer: the request left, the
# simulator issued its certificate, and the checkpoint written before it left is all there is.
for sig in TERM INT HUP; do
    echo "-- SIG$sig while waiting for the generateCertificate answer: the checkpoint stays"
    before=$(files)
    sim_ctl DELETE /sim/requests >/dev/null
    sim_ctl POST /sim/injections "$(on_generate_certificate '{"kind":"delay","seconds":120}')" >/dev/null
    # A background job of a script ignores SIGINT unless told otherwise.
    env --default-signal="$sig" "$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-$sig" 2>"$t/e-$sig" &
    pid=$!
    for _ in $(seq 300); do
        [ "$(sim_count generateCertificate)" = 1 ] && break
        sleep 0.2
    done
    [ "$(sim_count generateCertificate)" = 1 ] || { kill -9 "$pid"; fail "SIG$sig: generateCertificate did not arrive"; }
    grep -q '"submitting_csr"' "$t/e-$sig" || { kill -9 "$pid"; fail "SIG$sig: submitting_csr was not reported"; }
    kill -s "$sig" "$pid"
    status=0
    wait "$pid" || status=$?
    sim_ctl DELETE /sim/injections >/dev/null
    [ "$status" = $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: the request ended with $status: $(cat "$t/r-$sig")"
    [ ! -s "$t/r-$sig" ] || fail "SIG$sig: a reply was written: $(cat "$t/r-$sig")"
    left=$(comm -13 <(echo "$before") <(files) | tr '\n' '|')
    case "$left" in *".acc-p12|"*".acc-p12.pending.json|") ;; *) fail "SIG$sig: files left: $left" ;; esac
    p12="$keystores/$(comm -13 <(echo "$before") <(files) | grep '[.]acc-p12$')"
    sim_ctl GET /sim/state >"$t/s-$sig"
    check checkpointed "$p12" "$password" "$t/s-$sig" yes || fail "SIG$sig: the checkpoint"
    settle "$sig" "$p12" yes
done

echo "-- an issued keystore to renew"
request "$t/r-old" "$t/e-old" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r-old")"
old=$(check issued "$t/r-old") || fail "issued reply: $(cat "$t/r-old")"
old_pki=$(check inspect "$old" "$password" issued)
sim_ctl POST "/sim/certificates/$old_pki" '{"replaceable":true}' >/dev/null
renew_args="{\"oldP12Path\":\"$old\",\"oldP12Password\":\"$password\",\"contact\":$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["contact"]))' "$args"),\"environment\":\"acceptance\",\"p12Password\":\"$password\"}"
kept_case renew_certificate "$renew_args" renewal_no_identifier '{"kind":"omit","elements":["PublicKeyIdentifier"]}' \
    'protocol error: generateCertificate response has no PublicKeyIdentifier' yes
kept_case renew_certificate "$renew_args" renewal_responder \
    '{"kind":"status_after_acting","statusCode":"urn:be:fgov:ehealth:2.0:status:Responder","statusMessage":"try later"}' \
    'eHealth status urn:be:fgov:ehealth:2.0:status:Responder: try later' yes
kept_case renew_certificate "$renew_args" renewal_in_progress \
    '[{"kind":"status_after_acting","details":[{"code":"REQUEST_IN_PROGRESS","message":"a request is in progress"}]},{"kind":"omit","elements":["PublicKeyIdentifier","AutomaticallyValidated"]}]' \
    'eHealth status urn:be:fgov:ehealth:2.0:status:Requester: REQUEST_IN_PROGRESS: a request is in progress' yes
kept_case renew_certificate "$renew_args" renewal_taken_twice '{"kind":"retried"}' \
    'eHealth status urn:be:fgov:ehealth:2.0:status:Requester: INVALID_CONTRACT: the contract is not one this service handed out, or was changed' \
    yes 2
echo "request_certificate and renew_certificate without a usable answer end to end: all checks passed"
