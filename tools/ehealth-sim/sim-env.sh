#!/usr/bin/env bash
# Source this from a test script to run against ehealth-sim:
#
#   source tools/ehealth-sim/sim-env.sh --trust "$card_dir/root.pem" [other ehealth-sim flags]
#
# It starts the simulator on a free port of 127.0.0.1 with a temporary state directory, waits
# until it answers, and exports
#   VELLUM_SERVICES_PRODUCTION, VELLUM_SERVICES_ACCEPTANCE,
#   VELLUM_WEB_PRODUCTION, VELLUM_WEB_ACCEPTANCE   all https://127.0.0.1:PORT
#   VELLUM_CA_FILE                                 the simulator's CA (PEM)
#   EHEALTH_SIM_URL, EHEALTH_SIM_PORT, EHEALTH_SIM_PID, EHEALTH_SIM_DIR
# and defines
#   sim_ctl METHOD PATH [JSON]    call the control API, e.g. sim_ctl POST /sim/settings '{"manualValidation":true}'
#   ehealth_sim_stop              stop it now (also run on exit, after an EXIT trap set before)
#
# Inputs (optional): EHEALTH_SIM (the binary; default build/dev/bin/ehealth-sim of this
# checkout, then PATH), EHEALTH_SIM_STATE_DIR (reuse a state directory, e.g. to test a restart),
# EHEALTH_SIM_KEEP=1 (keep the temporary directory, with sim.log, after exit).

_ehealth_sim_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

ehealth_sim_stop() {
  if [ -n "${EHEALTH_SIM_PID:-}" ]; then
    kill "$EHEALTH_SIM_PID" 2>/dev/null || true
    wait "$EHEALTH_SIM_PID" 2>/dev/null || true
    EHEALTH_SIM_PID=
  fi
  if [ -n "${EHEALTH_SIM_DIR:-}" ] && [ "${EHEALTH_SIM_KEEP:-0}" != 1 ]; then
    rm -rf "$EHEALTH_SIM_DIR"
  fi
}

sim_ctl() {
  local method=$1 path=$2 body=${3:-}
  if [ -n "$body" ]; then
    curl -sS --fail-with-body --cacert "$VELLUM_CA_FILE" -X "$method" \
      -H 'Content-Type: application/json' --data-binary "$body" "$EHEALTH_SIM_URL$path"
  else
    curl -sS --fail-with-body --cacert "$VELLUM_CA_FILE" -X "$method" "$EHEALTH_SIM_URL$path"
  fi
}

_ehealth_sim_start() {
  local bin=${EHEALTH_SIM:-}
  if [ -z "$bin" ]; then
    bin="$_ehealth_sim_here/../../build/dev/bin/ehealth-sim"
    [ -x "$bin" ] || bin=$(command -v ehealth-sim || true)
  fi
  if [ -z "$bin" ] || [ ! -x "$bin" ]; then
    echo "sim-env: ehealth-sim not found (set EHEALTH_SIM)" >&2
    return 1
  fi
  EHEALTH_SIM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/ehealth-sim.XXXXXX")
  local state=${EHEALTH_SIM_STATE_DIR:-$EHEALTH_SIM_DIR/state}
  "$bin" --state-dir "$state" --port 0 --port-file "$EHEALTH_SIM_DIR/port" \
    --ca-file "$EHEALTH_SIM_DIR/ca.pem" "$@" >"$EHEALTH_SIM_DIR/sim.log" 2>&1 &
  EHEALTH_SIM_PID=$!

  local previous
  previous=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
  # shellcheck disable=SC2064
  trap "ehealth_sim_stop; ${previous:-:}" EXIT

  local i
  for i in $(seq 100); do
    [ -s "$EHEALTH_SIM_DIR/port" ] && break
    if ! kill -0 "$EHEALTH_SIM_PID" 2>/dev/null; then
      echo "sim-env: ehealth-sim exited:" >&2
      cat "$EHEALTH_SIM_DIR/sim.log" >&2
      return 1
    fi
    sleep 0.1
  done
  EHEALTH_SIM_PORT=$(cat "$EHEALTH_SIM_DIR/port" 2>/dev/null || true)
  if [ -z "$EHEALTH_SIM_PORT" ]; then
    echo "sim-env: ehealth-sim did not start" >&2
    return 1
  fi
  EHEALTH_SIM_URL="https://127.0.0.1:$EHEALTH_SIM_PORT"
  export VELLUM_CA_FILE="$EHEALTH_SIM_DIR/ca.pem"
  export VELLUM_SERVICES_PRODUCTION="$EHEALTH_SIM_URL" VELLUM_SERVICES_ACCEPTANCE="$EHEALTH_SIM_URL"
  export VELLUM_WEB_PRODUCTION="$EHEALTH_SIM_URL" VELLUM_WEB_ACCEPTANCE="$EHEALTH_SIM_URL"
  export EHEALTH_SIM_URL EHEALTH_SIM_PORT EHEALTH_SIM_PID EHEALTH_SIM_DIR
  for i in $(seq 100); do
    sim_ctl GET /sim/health >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "sim-env: ehealth-sim does not answer on $EHEALTH_SIM_URL" >&2
  return 1
}

_ehealth_sim_start "$@"
