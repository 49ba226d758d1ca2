# Test environment of the real PC/SC stack: pcscd with Debian's vsmartcard-vpcd driver and
# virtual eID cards (tools/virtual-eid) in its two readers. Source it from a bash test script:
#
#   source tools/testenv/pcsc-env.sh
#   vellum_pcsc_begin                       # lock, start pcscd if it is not running, set a trap
#   vellum_card_start card1 35963 --key rsa --dir "$VELLUM_TESTENV_DIR/card1" --ssin 85073003328
#   vellum_card_start card2 35964 --key ec  --dir "$VELLUM_TESTENV_DIR/card2"
#   ... "$VELLUM_BIN_DIR/vellum-invoke" read_eid_identity ...
#   vellum_card_stop card2                  # the card leaves its reader (waits until pcscd sees it)
#   vellum_pcsc_end                         # optional: the EXIT trap does it too
#
# - vellum_pcsc_begin takes the exclusive lock /tmp/vellum-pcsc.lock (flock, waits up to
#   VELLUM_PCSC_LOCK_WAIT seconds, default 900) and keeps it until the script ends, so runs of
#   different engineers never share the readers. It starts `pcscd -f` only when no pcscd runs
#   in this script's pid namespace (one in a namespace of its own, such as a test's private
#   stack, serves other sockets and readers), and waits for its socket /run/pcscd/pcscd.comm.
# - vellum_card_start NAME PORT [virtual-eid flags...] starts one virtual card (`virtual-eid
#   --help` lists the flags: --key, --pin, --ssin, --first-names, --last-name, --middle-name,
#   --dir, --atr, --protocol (t0 by default, as eID cards), faults) on port 35963 (reader
#   "Virtual PCD 00 00") or 35964 ("Virtual PCD 00 01") and waits until pcscd shows the card
#   (with --mute only until pcscd asked for the ATR: the reader then stays empty). Its certificates and keys go to --dir as root.pem,
#   ca.pem, auth.pem, nonrep.pem, auth.key, nonrep.key (a new test PKI unless the files are there;
#   copy root.* and ca.* into a second card's directory to give both cards one root).
# - vellum_reader_name PORT prints the reader name of a port.
# - vellum_pcsc_end stops the cards and the pcscd that this script started, nothing else. If
#   the caller sets its own EXIT trap, it calls vellum_pcsc_end from it.
#
# Settings: VELLUM_BIN_DIR (default build/${VELLUM_PRESET:-dev}/bin of this repository) and
# VELLUM_TESTENV_DIR (default a new temporary directory, removed at the end when it was made
# here). Logs of pcscd and of each card are kept there (pcscd.log, NAME.log).

VELLUM_TESTENV_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${VELLUM_BIN_DIR:=$VELLUM_TESTENV_REPO/build/${VELLUM_PRESET:-dev}/bin}"
VELLUM_PCSC_SOCKET=/run/pcscd/pcscd.comm
declare -gA VELLUM_CARD_PIDS=()
declare -g VELLUM_PCSCD_PID=""
declare -g VELLUM_PCSC_LOCK_FD=""
declare -g VELLUM_TESTENV_MADE_DIR=""

vellum_testenv_log() { echo "testenv: $*" >&2; }

# Whether a pcscd runs in this shell's pid namespace.
vellum_pcscd_runs() { pgrep --ns $$ --nslist pid -x pcscd >/dev/null 2>&1; }

vellum_reader_name() {
    case "$1" in
    35963) echo "Virtual PCD 00 00" ;;
    35964) echo "Virtual PCD 00 01" ;;
    *) vellum_testenv_log "no vpcd reader on port $1"; return 1 ;;
    esac
}

vellum_pcsc_begin() {
    if [ -z "${VELLUM_TESTENV_DIR:-}" ]; then
        VELLUM_TESTENV_DIR=$(mktemp -d /tmp/vellum-testenv.XXXXXX)
        VELLUM_TESTENV_MADE_DIR=$VELLUM_TESTENV_DIR
    fi
    mkdir -p "$VELLUM_TESTENV_DIR"
    export VELLUM_TESTENV_DIR VELLUM_BIN_DIR
    trap vellum_pcsc_end EXIT
    trap 'vellum_pcsc_end; exit 130' INT
    trap 'vellum_pcsc_end; exit 143' TERM HUP

    exec {VELLUM_PCSC_LOCK_FD}>/tmp/vellum-pcsc.lock
    if ! flock -w "${VELLUM_PCSC_LOCK_WAIT:-900}" "$VELLUM_PCSC_LOCK_FD"; then
        vellum_testenv_log "cannot take /tmp/vellum-pcsc.lock"
        return 1
    fi

    if ! vellum_pcscd_runs; then
        mkdir -p /run/pcscd
        # The lock's descriptor is closed in every child, so the lock ends with this script.
        setpriv --pdeathsig TERM pcscd -f >"$VELLUM_TESTENV_DIR/pcscd.log" 2>&1 {VELLUM_PCSC_LOCK_FD}>&- &
        VELLUM_PCSCD_PID=$!
        local i
        for i in $(seq 100); do
            [ -S "$VELLUM_PCSC_SOCKET" ] && break
            if ! kill -0 "$VELLUM_PCSCD_PID" 2>/dev/null; then
                vellum_testenv_log "pcscd ended at start:"; cat "$VELLUM_TESTENV_DIR/pcscd.log" >&2
                VELLUM_PCSCD_PID=""
                return 1
            fi
            sleep 0.1
        done
        [ -S "$VELLUM_PCSC_SOCKET" ] || { vellum_testenv_log "pcscd socket did not appear"; return 1; }
    fi
}

vellum_card_start() {
    local name=$1 port=$2
    shift 2
    local reader
    reader=$(vellum_reader_name "$port") || return 1
    local ready="$VELLUM_TESTENV_DIR/$name.ready"
    rm -f "$ready"
    setpriv --pdeathsig TERM "$VELLUM_BIN_DIR/virtual-eid" --port "$port" --ready-file "$ready" "$@" \
        >"$VELLUM_TESTENV_DIR/$name.log" 2>&1 {VELLUM_PCSC_LOCK_FD}>&- &
    VELLUM_CARD_PIDS[$name]=$!
    local i
    for i in $(seq 600); do
        [ -f "$ready" ] && break
        if ! kill -0 "${VELLUM_CARD_PIDS[$name]}" 2>/dev/null; then
            vellum_testenv_log "virtual-eid $name ended:"; cat "$VELLUM_TESTENV_DIR/$name.log" >&2
            unset "VELLUM_CARD_PIDS[$name]"
            return 1
        fi
        sleep 0.1
    done
    [ -f "$ready" ] || { vellum_testenv_log "card $name was not powered by pcscd"; return 1; }
    case " $* " in *" --mute "*) return 0 ;; esac
    "$VELLUM_BIN_DIR/virtual-eid-wait" --reader "$reader" --present --timeout 20
}

vellum_card_stop() {
    local -
    set +e
    local name=$1
    local pid=${VELLUM_CARD_PIDS[$name]:-}
    [ -n "$pid" ] || return 0
    vellum_testenv_kill "$pid"
    unset "VELLUM_CARD_PIDS[$name]"
    local port
    port=$(grep -o 'port [0-9]*' "$VELLUM_TESTENV_DIR/$name.log" | head -1 | cut -d' ' -f2)
    if [ -n "$port" ] && { [ -n "$VELLUM_PCSCD_PID" ] || vellum_pcscd_runs; }; then
        "$VELLUM_BIN_DIR/virtual-eid-wait" --reader "$(vellum_reader_name "$port")" --empty --timeout 20
    fi
}

# Ends one process this script started: TERM, then KILL after 5 s.
vellum_testenv_kill() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

vellum_pcsc_end() {
    local -
    set +e
    local name
    for name in "${!VELLUM_CARD_PIDS[@]}"; do
        vellum_card_stop "$name"
    done
    if [ -n "$VELLUM_PCSCD_PID" ]; then
        vellum_testenv_kill "$VELLUM_PCSCD_PID"
        VELLUM_PCSCD_PID=""
    fi
    if [ -n "$VELLUM_TESTENV_MADE_DIR" ]; then
        rm -rf "$VELLUM_TESTENV_MADE_DIR"
        VELLUM_TESTENV_MADE_DIR=""
    fi
    if [ -n "$VELLUM_PCSC_LOCK_FD" ]; then
        exec {VELLUM_PCSC_LOCK_FD}>&-
        VELLUM_PCSC_LOCK_FD=""
    fi
}
