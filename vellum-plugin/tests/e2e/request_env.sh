# Shared set-up of the request_certificate end-to-end scripts; source it from their directory.
# Starts the real PC/SC stack with one virtual eID card (RSA keys, PIN 1234) and ehealth-sim
# over HTTPS, points HOME at a fresh directory and defines:
#   request OUT EVENTS [--pin X]...   runs request_certificate; reply in OUT, events in EVENTS;
#                                     returns vellum-invoke's exit status
#   check SUBCOMMAND ...              request_checks.py (see its header)
#   sim_requests FILE                 the simulator's recorded requests into FILE
#   fail TEXT                         ends the script with FAIL: TEXT
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
e2e_dir="$repo/vellum-plugin/tests/e2e"
cd "$repo"
source tools/testenv/pcsc-env.sh
vellum_pcsc_begin
card="$VELLUM_TESTENV_DIR/card"
vellum_card_start card 35963 --key rsa --dir "$card" --ssin 85073003328 --pin 1234
EHEALTH_SIM="$VELLUM_BIN_DIR/ehealth-sim"
source tools/ehealth-sim/sim-env.sh --trust "$card/root.pem" --trust "$card/ca.pem"
export HOME="$VELLUM_TESTENV_DIR/home"
mkdir -p "$HOME"
keystores="$HOME/ehealth/keystore"
invoke="$VELLUM_BIN_DIR/vellum-invoke"
password="correct horse 1"
args='{"contact":{"emailPrivate":"dr@example.be","emailGeneral":null,"phonePrivate":"+32 2 555 01 01","phoneGeneral":null},"environment":"acceptance","p12Password":"correct horse 1"}'

fail() {
    echo "FAIL: $*"
    exit 1
}

check() {
    VELLUM_INVOKE="$invoke" python3 "$e2e_dir/request_checks.py" "$@"
}

request() {
    local out=$1 events=$2
    shift 2
    "$invoke" "$@" request_certificate "$args" >"$out" 2>"$events"
}

sim_requests() {
    sim_ctl GET /sim/requests >"$1"
}
