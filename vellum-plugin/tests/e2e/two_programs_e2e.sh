#!/usr/bin/env bash
# Programs sharing one card on the real PC/SC stack (pcscd + vpcd + virtual eID card) with
# ehealth-sim: vellum-invoke processes side by side, and virtual-eid-peer as another program
# that holds the card or resets it. Checks every reply, the keystores, the signatures the
# simulator verified and, in the card's own APDU log, that no other command ever came between
# a VERIFY and its signature.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
apdus="$VELLUM_TESTENV_DIR/card.apdus"
peer=("$VELLUM_BIN_DIR/virtual-eid-peer" --reader "Virtual PCD 00 00")
held_message="card error: the eID card is held by another program: no transaction within 96 s"
signatures=0

"$invoke" read_eid_identity >"$t/identity" || fail "identity: $(cat "$t/identity")"
grep -q '"ssin":"85073003328"' "$t/identity" || fail "identity: $(cat "$t/identity")"

# An issued reply with a sound final keystore, signed by the card's keys; prints the keystore.
issued_and_sound() {
    local p12
    p12=$(check issued "$1") || fail "not issued: $(cat "$1")"
    check final "$p12" "$password" ec-p384 >/dev/null || fail "final keystore $p12"
    echo "$p12"
}

# Runs request_certificate number $1 in the background and the command after it again and
# again while the request runs; sets runs to how many times it ran.
beside_request() {
    local n=$1 pid
    shift
    request "$t/r$n" "$t/e$n" --pin 1234 --pin 1234 &
    pid=$!
    runs=0
    while kill -0 "$pid" 2>/dev/null; do
        "$@"
        runs=$((runs + 1))
    done
    wait "$pid" || fail "request $n beside $1: $(cat "$t/r$n")"
    issued_and_sound "$t/r$n" >/dev/null
    signatures=$((signatures + 2))
}

read_identity() {
    "$invoke" read_eid_identity >"$t/id" 2>"$t/id.err" || fail "identity during the request: $(cat "$t/id")"
    cmp -s "$t/id" "$t/identity" || fail "another identity during the request: $(cat "$t/id")"
}

reset_card() {
    "${peer[@]}" --reset || fail "the peer could not reset the card"
    sleep 0.1
}

echo "-- read_eid_identity again and again during a request_certificate"
sim_ctl DELETE /sim/requests >/dev/null
beside_request 1 read_identity
[ "$runs" -ge 3 ] || fail "only $runs identity reads ran during the request"
echo "   $runs identity reads beside it"
sim_requests "$t/q1"
check signers "$t/q1" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"

echo "-- a second request_certificate started during the first"
sim_ctl DELETE /sim/requests >/dev/null
request "$t/r2" "$t/e2" --pin 1234 --pin 1234 &
first=$!
# Keystore names carry the second: start the second one in another second.
sleep 1.2
request "$t/r3" "$t/e3" --pin 1234 --pin 1234 &
second=$!
status2=0 status3=0
wait "$first" || status2=$?
wait "$second" || status3=$?
p12s=()
for r in 2 3; do
    status_var="status$r"
    if [ "${!status_var}" = 0 ]; then
        p12s+=("$(issued_and_sound "$t/r$r")")
        signatures=$((signatures + 2))
    else
        check error "$t/r$r" card "$held_message" || fail "request $r failed otherwise: $(cat "$t/r$r")"
    fi
done
[ "${#p12s[@]}" -lt 2 ] || [ "${p12s[0]}" != "${p12s[1]}" ] || fail "both requests wrote ${p12s[0]}"
echo "   ${#p12s[@]} of 2 issued"
sim_requests "$t/q2"
check signers "$t/q2" "$card/auth.pem" "$card/nonrep.pem" || fail "signers"

echo "-- another program resets the card again and again during a request"
beside_request 4 reset_card
[ "$runs" -ge 3 ] || fail "only $runs resets ran during the request"
echo "   $runs resets beside it"

echo "-- another program holds a transaction when the request starts"
coproc holder { "${peer[@]}" --hold 2500; }
holder_pid=$holder_PID
read -r -u "${holder[0]}" line || fail "the peer took no transaction"
[ "$line" = held ] || fail "peer: $line"
request "$t/r5" "$t/e5" --pin 1234 --pin 1234 || fail "request after a held card: $(cat "$t/r5")"
wait "$holder_pid" || fail "the peer failed"
issued_and_sound "$t/r5" >/dev/null
signatures=$((signatures + 2))

echo "-- the card's log"
commands=$(python3 "$e2e_dir/card_log_check.py" "$apdus" "$signatures") || fail "card log"
echo "   $commands commands, $signatures signatures, each VERIFY right before its signature"
echo "two programs on one card: all checks passed"
