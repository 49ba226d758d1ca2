#!/usr/bin/env bash
# list_readers and read_eid_identity with one, two and again one virtual card in the readers.
#   reader_commands_stack_test.sh BIN_DIR
set -euo pipefail
export VELLUM_BIN_DIR=$1
source "$(dirname "$0")/../../../tools/testenv/pcsc-env.sh"
vellum_pcsc_begin
run() { "$VELLUM_BIN_DIR/reader_commands_stack_test" --gtest_filter="ReaderCommandsStack.$1"; }

vellum_card_start first 35963 --key rsa --dir "$VELLUM_TESTENV_DIR/first" --ssin 71020203156 \
    --first-names "Jan Pieter" --last-name "Van den Broeck" --card-number 591987654321
run OneCardWithoutMiddleName
vellum_card_start second 35964 --key ec --atr 13 --dir "$VELLUM_TESTENV_DIR/second" --ssin 85073003328 \
    --middle-name Marie
run TwoCardsAreSeveralCards
vellum_card_stop first
run TheSecondCardWithMiddleName
