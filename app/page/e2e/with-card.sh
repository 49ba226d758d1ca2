#!/usr/bin/env bash
# Runs a command with a virtual eID card in the first reader of the real PC/SC stack (pcscd +
# vpcd), holding the machine's PC/SC lock meanwhile. The command finds the card holder in
# VELLUM_E2E_CARD ("ssin|first names|last name|reader").
#   with-card.sh <bin dir> <command> [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
command -v pcscd >/dev/null 2>&1 || { echo "SKIPPED: pcscd is not installed"; exit 77; }
export VELLUM_BIN_DIR=$1
shift
# shellcheck source=/dev/null
source "$repo/tools/testenv/pcsc-env.sh"
vellum_pcsc_begin
vellum_card_start card1 35963 --ssin 85073003328 --first-names "Anne-Catherine Marie" --last-name "Dupont" \
    --dir "$VELLUM_TESTENV_DIR/card1"
export VELLUM_E2E_CARD="85073003328|Anne-Catherine Marie|Dupont|Virtual PCD 00 00"
rc=0
"$@" || rc=$?
exit $rc
