#!/usr/bin/env bash
# request_certificate on the real PC/SC stack with a card as strict as real ones (its keys in the
# Belpic DF, a reset back to the master file, certificate files longer than their certificates),
# RSA and then EC: a PIN mistyped once and then typed right ends issued, the authentication PIN
# as well as the signature PIN, and every certificate the requests carry is its DER alone.
set -euo pipefail
each_card_key=1
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
apdus="$t/card.apdus"

echo "-- the authentication PIN mistyped once"
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r1" "$t/e1" --pin 9999 --pin 1234 --pin 1234 || fail "request: $(cat "$t/r1")"
check issued "$t/r1" >/dev/null || fail "issued reply: $(cat "$t/r1")"
[ "$(check pins "$t/e1")" = "authentication/null,authentication/2,signature/null" ] || fail "PIN requests: $(check pins "$t/e1")"
sim_requests "$t/q1"
check signers "$t/q1" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"
check certificates "$t/q1" "$card" || fail "certificates sent"

echo "-- the signature PIN mistyped once"
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r2" "$t/e2" --pin 1234 --pin 9999 --pin 1234 || fail "request: $(cat "$t/r2")"
check issued "$t/r2" >/dev/null || fail "issued reply: $(cat "$t/r2")"
[ "$(check pins "$t/e2")" = "authentication/null,signature/null,signature/2" ] || fail "PIN requests: $(check pins "$t/e2")"
sim_requests "$t/q2"
check signers "$t/q2" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"
check certificates "$t/q2" "$card" || fail "certificates sent"

echo "-- both PINs mistyped once"
request "$t/r3" "$t/e3" --pin 9999 --pin 1234 --pin 9999 --pin 1234 || fail "request: $(cat "$t/r3")"
check issued "$t/r3" >/dev/null || fail "issued reply: $(cat "$t/r3")"
[ "$(check pins "$t/e3")" = "authentication/null,authentication/2,signature/null,signature/2" ] ||
    fail "PIN requests: $(check pins "$t/e3")"

# Two card signatures per request; each MSE in the Belpic DF the program selected itself.
python3 "$e2e_dir/card_log_check.py" "$apdus" 6 >/dev/null || fail "card log"
echo "request_certificate with mistyped PINs on a $VELLUM_E2E_CARD_KEY card: all checks passed"
