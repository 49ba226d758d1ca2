#!/usr/bin/env bash
# request_certificate through vellum-invoke on the real stack when generateCertificate answers,
# under manual validation, with a great many warnings: the request is pending and listed
# afterwards. 100 000 empty warnings are more elements than a reply may hold, so the answer is
# unreadable (not_delivered, the sidecar as the checkpoint wrote it); 6 000 warnings of long
# messages are read, and the sidecar keeps the first 100 of them, within what the listing reads.
set -euo pipefail
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"

# The request whose keystore is $1 is among those list_pending_requests gives (into $2).
listed() {
    "$invoke" list_pending_requests >"$2" 2>/dev/null || fail "list_pending_requests: $(cat "$2")"
    python3 -c 'import json,sys; sys.exit(0 if any(p["path"]==sys.argv[2] for p in json.load(open(sys.argv[1]))) else 1)' \
        "$2" "$1" || fail "the request is not listed: $(cat "$2")"
}

sim_ctl POST /sim/settings '{"manualValidation":true}' >/dev/null

echo "-- 100 000 empty warnings"
sim_ctl POST /sim/injections \
    '{"operation":"generateCertificate","kind":"warnings","variant":"bare","repeat":100000,"details":[{"code":"","message":""}]}' \
    >/dev/null
request "$t/r1" "$t/e1" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r1")"
p12=$(check pending_like "$t/r1" not_delivered \
    'protocol error: cannot parse SOAP response: more than 20000 elements \(line 2\)') || fail "reply: $(cat "$t/r1")"
listed "$p12" "$t/l1"

echo "-- 6 000 warnings of long messages"
message=$(printf '%*s' 400 '' | tr ' ' '\\')
sim_ctl POST /sim/injections "$(python3 -c 'import json,sys; print(json.dumps({"operation": "generateCertificate",
    "kind": "warnings", "repeat": 6000, "details": [{"code": "W", "message": sys.argv[1]}]}))' "$message")" >/dev/null
request "$t/r2" "$t/e2" --pin 1234 --pin 1234 || fail "request: $(cat "$t/r2")"
p12=$(check pending "$t/r2" manual_validation) || fail "reply: $(cat "$t/r2")"
listed "$p12" "$t/l2"
python3 - "$p12.pending.json" "$message" <<'PY' || fail "the sidecar does not keep the first warnings"
import json, os, sys
path, message = sys.argv[1], sys.argv[2]
assert os.path.getsize(path) <= 4194304, os.path.getsize(path)
warnings = json.load(open(path))["warnings"]
assert len(warnings) == 100, len(warnings)
assert all(w == {"code": "W", "message": message, "parameter": None} for w in warnings), warnings[0]
PY
echo "answer bounds end to end: all checks passed"
