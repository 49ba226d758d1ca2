# Shared set-up of the request_certificate end-to-end scripts; source it from their directory.
# Starts the real PC/SC stack with one virtual eID card (RSA keys, PIN 1234) and ehealth-sim
# over HTTPS, points HOME at a fresh directory and defines:
#   request OUT EVENTS [--pin X]...   runs request_certificate; reply in OUT, events in EVENTS;
#                                     returns vellum-invoke's exit status
#   check SUBCOMMAND ...              request_checks.py (see its header)
#   sim_requests FILE                 the simulator's recorded requests into FILE
#   fail TEXT                         ends the script with FAIL: TEXT
source "$(dirname "${BASH_SOURCE[0]}")/stack_env.sh"
e2e_dir="$repo/vellum-plugin/tests/e2e"
keystores="$HOME/ehealth/keystore"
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
