# Shared set-up of the plug-in's end-to-end scripts; source it. Starts the real PC/SC stack
# with one virtual eID card (PIN 1234; RSA keys, or the kind VELLUM_E2E_CARD_KEY names: rsa or
# ec) and ehealth-sim over HTTPS, points HOME at a fresh directory, and sets repo, card and
# invoke.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
cd "$repo"
source tools/testenv/pcsc-env.sh
vellum_pcsc_begin
card="$VELLUM_TESTENV_DIR/card"
vellum_card_start card 35963 --key "${VELLUM_E2E_CARD_KEY:-rsa}" --dir "$card" --ssin 85073003328 --pin 1234 --apdu-log "$VELLUM_TESTENV_DIR/card.apdus"
EHEALTH_SIM="$VELLUM_BIN_DIR/ehealth-sim"
source tools/ehealth-sim/sim-env.sh --trust "$card/root.pem" --trust "$card/ca.pem"
export HOME="$VELLUM_TESTENV_DIR/home"
mkdir -p "$HOME"
invoke="$VELLUM_BIN_DIR/vellum-invoke"
