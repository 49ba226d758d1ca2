#!/usr/bin/env bash
# The two documented examples of vellum-invoke, and its limits on JSON-ARGS: exact stdout and exit
# status.
set -u
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail=0

check() { # expected-exit expected-stdout command args...
    local want_rc=$1 want_out=$2; shift 2
    local out rc shown="$*"
    shown=${shown:0:160}
    out=$(HOME=$home "$tool" "$@" 2>/dev/null); rc=$?
    if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
        echo "FAIL: vellum-invoke $shown"
        echo "  exit $rc (want $want_rc)"
        echo "  got:  $out"
        echo "  want: $want_out"
        fail=1
    else
        echo "ok: vellum-invoke $shown"
    fi
}

check 1 '{"code":"pin","message":"PIN error: no PIN request pending","retriesLeft":null,"statusCodes":[]}' \
    submit_pin '{"pin":"1234"}'
check 1 'invalid args `contact` for command `request_certificate`: command request_certificate missing required key contact' \
    request_certificate '{}'
# JSON-ARGS stand inside the call as the page's arguments do, and keep to its limits: the call's
# object, the arguments' object, then 62 or 63 levels.
nested() { printf '%*s' "$1" '' | tr ' ' '['; printf '%*s' "$1" '' | tr ' ' ']'; }
check 1 'invalid args `pin` for command `submit_pin`: invalid type: sequence, expected a string' \
    submit_pin "{\"pin\":$(nested 62)}"
check 1 'invalid call: expected at most 262144 bytes and 64 levels of nesting' \
    submit_pin "{\"pin\":$(nested 63)}"
check 1 'invalid call: expected at most 262144 bytes and 64 levels of nesting' \
    submit_pin "{\"pin\":$(nested 60000)}"
exit $fail
