#!/usr/bin/env bash
# Runs a command with a virtual eID card in the first reader of the real PC/SC stack (pcscd +
# vpcd), holding the machine's PC/SC lock meanwhile. The command finds the card holder in
# VELLUM_E2E_CARD ("ssin|first names|last name|reader"). With --sim, ehealth-sim also runs on
# loopback over HTTPS, trusting the card's chain: the command inherits the VELLUM_* variables
# that point the plug-in at it, EHEALTH_SIM_URL and VELLUM_CA_FILE for its control API.
#   with-card.sh [--sim] <bin dir> <command> [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
sim=0
if [ "${1:-}" = --sim ]; then
    sim=1
    shift
fi
command -v pcscd >/dev/null 2>&1 || { echo "SKIPPED: pcscd is not installed"; exit 77; }
export VELLUM_BIN_DIR=$1
shift
# shellcheck source=/dev/null
source "$repo/tools/testenv/pcsc-env.sh"
vellum_pcsc_begin
card="$VELLUM_TESTENV_DIR/card1"
vellum_card_start card1 35963 --ssin 85073003328 --first-names "Anne-Catherine Marie" --last-name "Dupont" \
    --pin 1234 --dir "$card"
export VELLUM_E2E_CARD="85073003328|Anne-Catherine Marie|Dupont|Virtual PCD 00 00"
if [ "$sim" = 1 ]; then
    EHEALTH_SIM="$VELLUM_BIN_DIR/ehealth-sim"
    # shellcheck source=/dev/null
    source "$repo/tools/ehealth-sim/sim-env.sh" --trust "$card/root.pem" --trust "$card/ca.pem"
fi
rc=0
"$@" || rc=$?
exit $rc
