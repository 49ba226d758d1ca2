#!/usr/bin/env bash
# The live browser test with a virtual eID card in the first reader of the real PC/SC stack
# (pcscd + vpcd), holding the machine's PC/SC lock while it runs.
#   live-with-card.sh <node> <page-host binary> <page build folder>
set -euo pipefail
node=$1
host=$2
dist=$3
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
command -v pcscd >/dev/null 2>&1 || { echo "SKIPPED: pcscd is not installed"; exit 77; }
export VELLUM_BIN_DIR=${VELLUM_BIN_DIR:-$(dirname "$host")}
# shellcheck source=/dev/null
source "$repo/tools/testenv/pcsc-env.sh"
vellum_pcsc_begin
vellum_card_start card1 35963 --ssin 85073003328 --first-names "Anne-Catherine Marie" --last-name "Dupont" \
    --dir "$VELLUM_TESTENV_DIR/card1"
export VELLUM_E2E_CARD="85073003328|Anne-Catherine Marie|Dupont|Virtual PCD 00 00"
"$node" "$here/live.e2e.mjs" "$host" "$dist"
