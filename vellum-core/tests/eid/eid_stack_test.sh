#!/usr/bin/env bash
# Runs eid_stack_test against an RSA and then an EC virtual card on the real PC/SC stack, both of
# T=0 as eID cards; then its test of the signature's layout against cards of T=1.
#   eid_stack_test.sh BIN_DIR
set -euo pipefail
export VELLUM_BIN_DIR=$1
source "$(dirname "$0")/../../../tools/testenv/pcsc-env.sh"
vellum_pcsc_begin

for key in rsa ec; do
    dir="$VELLUM_TESTENV_DIR/$key"
    vellum_card_start "card-$key" 35963 --key "$key" --pin 48213579 --ssin 71020203156 --dir "$dir" \
        --apdu-log "$VELLUM_TESTENV_DIR/$key.apdus"
    VELLUM_CARD_LOG="$VELLUM_TESTENV_DIR/$key.apdus" VELLUM_CARD_DIR=$dir VELLUM_CARD_KEY=$key VELLUM_CARD_PIN=48213579 VELLUM_CARD_SSIN=71020203156 \
        "$VELLUM_BIN_DIR/eid_stack_test"
    vellum_card_stop "card-$key"
done

for key in rsa ec; do
    dir="$VELLUM_TESTENV_DIR/$key"
    vellum_card_start "card-$key-t1" 35963 --protocol t1 --key "$key" --pin 48213579 --ssin 71020203156 --dir "$dir" \
        --apdu-log "$VELLUM_TESTENV_DIR/$key-t1.apdus"
    VELLUM_CARD_LOG="$VELLUM_TESTENV_DIR/$key-t1.apdus" VELLUM_CARD_DIR=$dir VELLUM_CARD_KEY=$key VELLUM_CARD_PIN=48213579 \
        VELLUM_CARD_PROTOCOL=t1 "$VELLUM_BIN_DIR/eid_stack_test" \
        --gtest_filter=RealStack.TheSignatureGoesInTheLayoutOfItsCaseInTheCardsProtocol
    vellum_card_stop "card-$key-t1"
done
