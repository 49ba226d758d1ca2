#!/usr/bin/env bash
# The two documented examples of vellum-invoke: exact stdout and exit status.
set -u
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail=0

check() { # expected-exit expected-stdout command args...
    local want_rc=$1 want_out=$2; shift 2
    local out rc
    out=$(HOME=$home "$tool" "$@" 2>/dev/null); rc=$?
    if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
        echo "FAIL: vellum-invoke $*"
        echo "  exit $rc (want $want_rc)"
        echo "  got:  $out"
        echo "  want: $want_out"
        fail=1
    else
        echo "ok: vellum-invoke $*"
    fi
}

check 1 '{"code":"pin","message":"PIN error: no PIN request pending","retriesLeft":null,"statusCodes":[]}' \
    submit_pin '{"pin":"1234"}'
check 1 'invalid args `contact` for command `request_certificate`: command request_certificate missing required key contact' \
    request_certificate '{}'
exit $fail
