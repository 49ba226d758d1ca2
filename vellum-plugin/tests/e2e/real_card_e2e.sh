#!/usr/bin/env bash
# request_certificate and renew_certificate on the real PC/SC stack with a card and readers as
# real ones behave, RSA (as applet 1.7) and then EC (as applet 1.8): a card that speaks T=0 alone
# (a command that sends and returns data goes without Le) and selects no DF by path ends issued;
# so does a request through a reader that loses one chunk of the authentication certificate (an
# empty answer, 6B00), while one that keeps losing it ends with the card error.
set -euo pipefail
each_card_key=1
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
apdus="$t/card.apdus"
renewed_password="new horse 2"

# Every command in the layout of its case (the card answers 6700 to any other), no DF selected
# by path (the card finds none that way), each MSE right after the Belpic DF selected by its
# identifier, and SIGNATURES signatures since the log began.
card_log() {
    python3 "$e2e_dir/card_log_check.py" "$apdus" "$1" >/dev/null || fail "card log"
    ! grep -q '^> 00A4080C0[24]' "$apdus" || fail "a DF selected by path: $(grep '^> 00A4080C0[24]' "$apdus" | head -1)"
    ! grep -q '^< 6700$' "$apdus" || fail "a command the card took for a wrong length: $(grep -B1 '^< 6700$' "$apdus" | head -2)"
    # Case 3 on T=0: the signature command is its header, Lc and the data, nothing after.
    python3 - "$apdus" <<'PY' || fail "a signature command with Le"
import sys
pso = [l[2:].strip() for l in open(sys.argv[1]) if l.startswith("> 002A9E9A")]
assert pso, "no signature command"
for c in pso:
    assert len(c) == 2 * (5 + int(c[8:10], 16)), c
PY
}

# The card again in its reader, with the virtual-eid flags given (a fresh log).
card_again() {
    vellum_card_stop card
    : >"$apdus"
    vellum_card_start card 35963 --key "$VELLUM_E2E_CARD_KEY" --dir "$card" --ssin 85073003328 --pin 1234 \
        --apdu-log "$apdus" "$@"
}

echo "-- a request on a card of T=0 alone, which takes no DF by path"
request "$t/r1" "$t/e1" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r1")"
p12=$(check issued "$t/r1") || fail "issued reply: $(cat "$t/r1")"
card_log 2
pki=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["certificate"]["publicKeyIdentifier"])' "$t/r1")

echo "-- its renewal"
sim_ctl POST "/sim/certificates/$pki" '{"replaceable":true}' >/dev/null
renew="{\"oldP12Path\":\"$p12\",\"oldP12Password\":\"$password\",\"contact\":{\"emailPrivate\":\"dr@example.be\",\"emailGeneral\":null,\"phonePrivate\":\"+32 2 555 01 01\",\"phoneGeneral\":null},\"environment\":\"acceptance\",\"p12Password\":\"$renewed_password\"}"
"$invoke" --pin 1234 --pin 1234 renew_certificate "$renew" >"$t/r2" 2>"$t/e2" || fail "renewal: $(cat "$t/r2")"
renewed=$(check issued "$t/r2") || fail "issued renewal: $(cat "$t/r2")"
[ "$renewed" != "$p12" ] || fail "the renewal wrote over the old keystore"
[ "$(check pins "$t/e2")" = "authentication/null,signature/null" ] || fail "PIN requests: $(check pins "$t/e2")"
card_log 4

auth_length=$(openssl x509 -in "$card/auth.pem" -outform DER | wc -c)
for as in empty 6b00; do
    echo "-- the reader loses the chunk at offset 255 of the authentication certificate once ($as)"
    card_again --drop-chunk "5038:255:$as"
    request "$t/r3" "$t/e3" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r3")"
    check issued "$t/r3" >/dev/null || fail "issued reply: $(cat "$t/r3")"
    card_log 2
    # The file selected again and read on from that offset.
    python3 - "$apdus" <<'PY' || fail "the lost chunk was not read again"
import sys
lines = [l.strip() for l in open(sys.argv[1])]
select, read = "> 00A4080C063F00DF005038", "> 00B000FFFF"
first = lines.index(select)
lost = lines.index(read, first)
assert lines[lost + 1] in ("< 9000", "< 6B00"), lines[lost + 1]
assert lines[lost + 2:lost + 5:2] == [select, read], lines[lost:lost + 6]
PY

    echo "-- a reader that keeps losing it ($as)"
    card_again --keep-dropping-chunk "5038:255:$as"
    sim_ctl DELETE /sim/requests >/dev/null
    before=$(find "$keystores" -mindepth 1 | wc -l)
    request "$t/r4" "$t/e4" --pin 1234 --pin 1234 && fail "request through a reader that keeps losing a chunk: $(cat "$t/r4")"
    check error "$t/r4" card "card error: file AuthenticationCertificate { file_id: [63, 0, 223, 0, 80, 56], estimated_max_size: 1900, key_id: 130 } holds no DER certificate: it ends after 255 of the certificate's $auth_length bytes" ||
        fail "error reply: $(cat "$t/r4")"
    [ "$(check steps "$t/e4")" = "reading_card" ] || fail "progress: $(check steps "$t/e4")"
    grep -q 'vellum://pin-request' "$t/e4" && fail "a PIN was asked"
    [ "$(find "$keystores" -mindepth 1 | wc -l)" = "$before" ] || fail "files written"
    [ "$(python3 -c 'import json,sys; print(",".join(r["operation"] for r in json.load(open(sys.argv[1]))))' <(sim_ctl GET /sim/requests))" = version ] ||
        fail "sent: $(sim_ctl GET /sim/requests)"
    # The first read and three more, each from the file's selection.
    [ "$(grep -c '^> 00A4080C063F00DF005038$' "$apdus")" = 4 ] || fail "reads of the certificate: $(grep -c '^> 00A4080C063F00DF005038$' "$apdus")"
done
echo "request_certificate and renew_certificate on a $VELLUM_E2E_CARD_KEY card as real ones: all checks passed"
