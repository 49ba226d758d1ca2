#!/usr/bin/env bash
# The ETK key and the final write on the real stack: the program killed while eHealth's answer
# to completeETKregistration is on its way (eHealth has registered the ETK), then resumed, with
# eHealth letting a second registration through or refusing it; and the final write whose
# directory cannot be synced. Needs strace (to fail one call).
set -euo pipefail
command -v strace >/dev/null || { echo "FAIL: needs strace (scripts/setup installs it)"; exit 1; }
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
mkdir -p "$keystores"
keystore_args() { printf '{"keystorePath":"%s","p12Password":"%s"}' "$1" "$password"; }
field() { python3 -c 'import json,sys; o=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
newest_keystore() { ls -t "$keystores"/*.acc-p12 2>/dev/null | head -1 || true; }
# The simulator's ETK of a request: "STATUS PUBLIC-KEY" (Base64 of its SubjectPublicKeyInfo).
sim_etk() {
    sim_ctl GET /sim/state | python3 -c '
import json,sys
c=[c for c in json.load(sys.stdin)["certificates"] if c["public_key_identifier"]==sys.argv[1]]
print(c[0]["etk"]["status"], c[0]["etk"]["public_key"] or "-") if c else print("- -")' "$1"
}
# Base64 of the SubjectPublicKeyInfo of the ETK key (the entry that is not "Authentication").
keystore_etk() {
    python3 - "$1" "$password" <<'PY'
import base64,re,subprocess,sys
text=subprocess.run(["openssl","pkcs12","-legacy","-in",sys.argv[1],"-passin","pass:"+sys.argv[2],"-nocerts","-nodes"],
                    capture_output=True,text=True,check=True).stdout
keys=[c for c in text.split("Bag Attributes")[1:] if "friendlyName: Authentication" not in c]
assert len(keys)==1, f"{len(keys)} keys besides the authentication key"
pem=re.search(r"-----BEGIN PRIVATE KEY-----.*?-----END PRIVATE KEY-----\n",keys[0],re.S).group(0)
der=subprocess.run(["openssl","pkey","-pubout","-outform","DER"],input=pem.encode(),capture_output=True,check=True).stdout
print(base64.b64encode(der).decode())
PY
}
listed() { "$invoke" list_pending_requests 2>/dev/null | python3 -c 'import json,sys; print(" ".join(p["path"] for p in json.load(sys.stdin)))'; }
operations() { sim_ctl GET /sim/requests | python3 -c 'import json,sys; print(",".join(r["operation"] for r in json.load(sys.stdin)))'; }

# name | injections while the request is resumed
while IFS='|' read -r name injection <&3; do
    echo "-- killed while the answer to completeETKregistration is on its way, resumed: $name"
    rm -f "$keystores"/*
    sim_ctl DELETE /sim/injections >/dev/null
    sim_ctl POST /sim/injections '{"operation":"completeETKregistration","kind":"delay","seconds":120}' >/dev/null
    "$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-$name" 2>"$t/e-$name" &
    pid=$!
    registered=
    for _ in $(seq 600); do
        p12=$(newest_keystore)
        if [ -n "$p12" ] && [ -f "$p12.pending.json" ]; then
            pki=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["public_key_identifier"])' "$p12.pending.json")
            read -r status key <<<"$(sim_etk "$pki")"
            case $status in WAIT_FOR_ACTIVATION | VALID_ACTIVE) registered=$key; break ;; esac
        fi
        sleep 0.1
    done
    [ -n "$registered" ] || { kill -9 "$pid"; fail "$name: eHealth did not register the ETK: $(tail -3 "$t/e-$name")"; }
    kill -9 "$pid"
    wait "$pid" 2>/dev/null && fail "$name: the request ended before it was killed"
    sim_ctl DELETE /sim/injections >/dev/null
    sim_ctl DELETE /sim/requests >/dev/null
    [ "$(listed)" = "$p12" ] || fail "$name: listed: $(listed)"
    [ -z "$injection" ] || sim_ctl POST /sim/injections "$injection" >/dev/null

    out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>"$t/e2-$name") || fail "$name: resume: $out"
    echo "$out" >"$t/r2-$name"
    [ "$(field "$out" 'o["status"]')" = issued ] || fail "$name: resume reply: $out"
    [ "$(field "$out" 'o["certificate"]["p12Path"]')" = "$p12" ] || fail "$name: resume path: $out"
    [ "$(keystore_etk "$p12")" = "$registered" ] || fail "$name: the keystore's ETK key is not the one eHealth holds"
    [ "$(sim_etk "$pki" | cut -d' ' -f2)" = "$registered" ] || fail "$name: eHealth holds another ETK now"
    ops=$(operations)
    case ",$ops," in *,startETKRegistration,* | *,completeETKregistration,*) fail "$name: a second ETK was registered: $ops" ;; esac
    check final "$p12" "$password" ec-p384 >/dev/null || fail "$name: final keystore content"
    [ "$(check steps "$t/e2-$name")" = "fetching_certificate,building_p12,done" ] ||
        fail "$name: resume progress: $(check steps "$t/e2-$name")"
    [ ! -e "$p12.pending.json" ] || fail "$name: sidecar left after the resume"
    [ -z "$(listed)" ] || fail "$name: still listed: $(listed)"
    sim_ctl DELETE /sim/injections >/dev/null
done 3<<'EOF_CASES'
second_registration_let_through|
second_registration_refused|{"operation":"startETKRegistration","kind":"second_etk_refused","times":-1}
EOF_CASES

echo "-- killed before completeETKregistration is answered, eHealth holding none: a new ETK is registered"
rm -f "$keystores"/*
sim_ctl POST /sim/injections '{"operation":"completeETKregistration","kind":"status","times":1,"statusMessage":"refused","details":[{"code":"SIM_REFUSED","message":"refused"}]}' >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$args" 2>/dev/null) || fail "refused completion: $out"
[ "$(field "$out" 'o["status"],o["reason"]')" = "('pending', 'etk_failed')" ] || fail "refused completion reply: $out"
p12=$(field "$out" 'o["pending"]["path"]'); pki=$(field "$out" 'o["pending"]["publicKeyIdentifier"]')
[ "$(sim_etk "$pki" | cut -d' ' -f1)" = IN_REQUEST ] || fail "eHealth registered the refused ETK: $(sim_etk "$pki")"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>"$t/e-fresh") || fail "fresh resume: $out"
[ "$(field "$out" 'o["status"]')" = issued ] || fail "fresh resume reply: $out"
[ "$(check steps "$t/e-fresh")" = "fetching_certificate,etk_start,etk_complete,building_p12,done" ] ||
    fail "fresh resume progress: $(check steps "$t/e-fresh")"
read -r status key <<<"$(sim_etk "$pki")"
[ "$status" = VALID_ACTIVE ] && [ "$(keystore_etk "$p12")" = "$key" ] || fail "the fresh ETK is not the one eHealth holds"
[ ! -e "$p12.pending.json" ] || fail "sidecar left after the fresh resume"

echo "-- the final write cannot sync its directory: the sidecar stays, the request is listed until a resume"
# The directory's syncs of a request that goes well: the last is the final write's.
rm -f "$keystores"/*
strace -f -qq -o "$t/syncs" -P "$(realpath "$keystores")" -e trace=fsync \
    "$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-synced" 2>/dev/null || fail "request: $(cat "$t/r-synced")"
check issued "$t/r-synced" >/dev/null || fail "synced reply: $(cat "$t/r-synced")"
n=$(grep -c 'fsync(.*= 0' "$t/syncs")
rm -f "$keystores"/*
strace -f -qq -o /dev/null -P "$(realpath "$keystores")" -e trace=fsync -e inject=fsync:error=EIO:when="$n" \
    "$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-unsynced" 2>"$t/e-unsynced" ||
    fail "unsynced request: $(cat "$t/r-unsynced")"
out=$(cat "$t/r-unsynced")
[ "$(field "$out" 'o["status"]')" = issued ] || fail "unsynced reply: $out"
p12=$(field "$out" 'o["certificate"]["p12Path"]')
check inspect "$p12" "$password" issued >/dev/null || fail "the final keystore is not in place"
[ -f "$p12.pending.json" ] || fail "the sidecar went though the keystore's name was not synced"
grep -q "cannot sync the directory of $p12: Input/output error" "$t/e-unsynced" || fail "no warning: $(tail -3 "$t/e-unsynced")"
[ "$(listed)" = "$p12" ] || fail "the unsynced request is not listed: $(listed)"
before=$(sha256sum <"$p12")
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>/dev/null) && fail "resume of the final keystore: $out"
echo "$out" >"$t/r-after-unsynced"
check error "$t/r-after-unsynced" keystore_completed || fail "resume reply: $out"
[ ! -e "$p12.pending.json" ] || fail "the resume left the sidecar"
[ "$(sha256sum <"$p12")" = "$before" ] || fail "the resume changed the final keystore"
[ -z "$(listed)" ] || fail "still listed after the resume: $(listed)"
echo "ETK checkpoint end to end: all checks passed"
