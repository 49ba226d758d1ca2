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
# kill_when_registered PID NAME ERRORS PROBE: kills PID once eHealth has registered the ETK it
# is registering (PROBE sets `registered` to its key then), while the answer is still on its way.
kill_when_registered() {
    registered=
    for _ in $(seq 600); do
        "$4"
        [ -z "$registered" ] || break
        sleep 0.1
    done
    [ -n "$registered" ] || { kill -9 "$1"; fail "$2: eHealth did not register the ETK: $(tail -3 "$3")"; }
    kill -9 "$1"
    wait "$1" 2>/dev/null && fail "$2: it ended before it was killed"
    sim_ctl DELETE /sim/injections >/dev/null
    sim_ctl DELETE /sim/requests >/dev/null
}
# The ETK of the newest request, once registered; p12 and pki name that request.
request_registered() {
    p12=$(newest_keystore)
    [ -n "$p12" ] && [ -f "$p12.pending.json" ] || return 0
    pki=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["public_key_identifier"])' "$p12.pending.json")
    local status key
    read -r status key <<<"$(sim_etk "$pki")"
    case $status in WAIT_FOR_ACTIVATION | VALID_ACTIVE) registered=$key ;; esac
}
# The ETK that replaced the first one of the certificate pki, once registered.
completion_registered() {
    local status key
    read -r status key <<<"$(sim_etk "$pki")"
    case $status in WAIT_FOR_ACTIVATION | VALID_ACTIVE) [ "$key" = "$first" ] || registered=$key ;; esac
}
# Whether the keystore's ETK key is the one eHealth holds, active, for the certificate pki.
holds_active_etk() {
    local status key
    read -r status key <<<"$(sim_etk "$pki")"
    [ "$status" = VALID_ACTIVE ] && [ "$(keystore_etk "$1")" = "$key" ]
}
listed() { "$invoke" list_pending_requests 2>/dev/null | python3 -c 'import json,sys; print(" ".join(p["path"] for p in json.load(sys.stdin)))'; }
operations() { sim_ctl GET /sim/requests | python3 -c 'import json,sys; print(",".join(r["operation"] for r in json.load(sys.stdin)))'; }

# name | injections while the ETK registration is taken up again
second_registration='second_registration_let_through|
second_registration_refused|{"operation":"startETKRegistration","kind":"second_etk_refused","times":-1}'
refused_completion='{"operation":"completeETKregistration","kind":"status","times":1,"statusMessage":"refused","details":[{"code":"SIM_REFUSED","message":"refused"}]}'

# name | injections while the request is resumed
while IFS='|' read -r name injection <&3; do
    echo "-- killed while the answer to completeETKregistration is on its way, resumed: $name"
    rm -f "$keystores"/*
    sim_ctl DELETE /sim/injections >/dev/null
    sim_ctl POST /sim/injections '{"operation":"completeETKregistration","kind":"delay","seconds":120}' >/dev/null
    "$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-$name" 2>"$t/e-$name" &
    kill_when_registered $! "$name" "$t/e-$name" request_registered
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
done 3<<<"$second_registration"

echo "-- killed before completeETKregistration is answered, eHealth holding none: a new ETK is registered"
rm -f "$keystores"/*
sim_ctl POST /sim/injections "$refused_completion" >/dev/null
out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$args" 2>/dev/null) || fail "refused completion: $out"
[ "$(field "$out" 'o["status"],o["reason"]')" = "('pending', 'etk_failed')" ] || fail "refused completion reply: $out"
p12=$(field "$out" 'o["pending"]["path"]'); pki=$(field "$out" 'o["pending"]["publicKeyIdentifier"]')
[ "$(sim_etk "$pki" | cut -d' ' -f1)" = IN_REQUEST ] || fail "eHealth registered the refused ETK: $(sim_etk "$pki")"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" resume_certificate_request "$(keystore_args "$p12")" 2>"$t/e-fresh") || fail "fresh resume: $out"
[ "$(field "$out" 'o["status"]')" = issued ] || fail "fresh resume reply: $out"
[ "$(check steps "$t/e-fresh")" = "fetching_certificate,etk_start,etk_complete,building_p12,done" ] ||
    fail "fresh resume progress: $(check steps "$t/e-fresh")"
holds_active_etk "$p12" || fail "the fresh ETK is not the one eHealth holds"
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
# complete_etk on a keystore that holds the authentication entry only, made from the final
# keystore of a new request (eHealth holds that request's ETK).
completable() {
    rm -f "$keystores"/*
    sim_ctl DELETE /sim/injections >/dev/null
    local out
    out=$("$invoke" --pin 1234 --pin 1234 request_certificate "$args" 2>/dev/null) || fail "request: $out"
    p12=$(field "$out" 'o["certificate"]["p12Path"]'); pki=$(field "$out" 'o["certificate"]["publicKeyIdentifier"]')
    only="$keystores/Dr Only 20260102-030405.acc-p12"
    authentication_only "$p12" "$only" "$password"
    first=$(sim_etk "$pki" | cut -d' ' -f2)
}
etk_ops() { operations | tr ',' '\n' | grep -c ETK || true; }

# name | the ETK status eHealth gives before complete_etk (empty: the request's ETK stays
# registered) | injections while complete_etk runs again | what the run again does: "kept" (the
# kept key, nothing registered), "anew" (a new registration) or "refused" (the key stays)
while IFS='|' read -r name before injection outcome <&3; do
    echo "-- complete_etk killed while the answer to completeETKregistration is on its way, run again: $name"
    completable
    [ -z "$before" ] || sim_ctl POST "/sim/certificates/$pki" "{\"etkStatus\":\"$before\"}" >/dev/null
    sim_ctl POST /sim/injections '{"operation":"completeETKregistration","kind":"delay","seconds":120}' >/dev/null
    "$invoke" complete_etk "$(keystore_args "$only")" >"$t/c-$name" 2>"$t/ce-$name" &
    kill_when_registered $! "$name" "$t/ce-$name" completion_registered
    [ -f "$only.etk-pending" ] || fail "$name: the ETK key was not kept beside the keystore"
    [ -z "$(listed)" ] || fail "$name: the ETK key is listed as a request: $(listed)"
    [ -z "$injection" ] || sim_ctl POST /sim/injections "$injection" >/dev/null
    kept=$(sha256sum <"$only.etk-pending")
    keystore=$(sha256sum <"$only")

    "$invoke" complete_etk "$(keystore_args "$only")" >"$t/c2-$name" 2>"$t/ce2-$name" || :
    out=$(cat "$t/c2-$name")
    case $outcome in
    kept)
        [ "$(field "$out" 'o["p12Path"]')" = "$only" ] || fail "$name: complete_etk reply: $out"
        [ "$(keystore_etk "$only")" = "$registered" ] || fail "$name: the keystore's ETK key is not the one eHealth holds"
        [ "$(sim_etk "$pki" | cut -d' ' -f2)" = "$registered" ] || fail "$name: eHealth holds another ETK now"
        [ "$(etk_ops)" = 0 ] || fail "$name: a second ETK was registered: $(operations)"
        [ "$(check steps "$t/ce2-$name")" = "building_p12,done" ] || fail "$name: progress: $(check steps "$t/ce2-$name")"
        ;;
    anew)
        [ "$(field "$out" 'o["p12Path"]')" = "$only" ] || fail "$name: complete_etk reply: $out"
        holds_active_etk "$only" || fail "$name: the new ETK is not the one eHealth holds"
        [ "$(check steps "$t/ce2-$name")" = "etk_start,etk_complete,building_p12,done" ] ||
            fail "$name: progress: $(check steps "$t/ce2-$name")"
        ;;
    refused)
        check error "$t/c2-$name" status >/dev/null || fail "$name: complete_etk reply: $out"
        [ "$(sha256sum <"$only.etk-pending")" = "$kept" ] || fail "$name: the kept ETK key changed"
        [ "$(sha256sum <"$only")" = "$keystore" ] || fail "$name: the keystore changed"
        continue
        ;;
    esac
    [ ! -e "$only.etk-pending" ] || fail "$name: the ETK key was left beside the final keystore"
    sim_ctl DELETE /sim/injections >/dev/null
done 3<<'EOF_CASES'
none before, a second registration let through|NOT_REQUESTED||kept
none before, a second registration refused|NOT_REQUESTED|{"operation":"startETKRegistration","kind":"second_etk_refused","times":-1}|kept
one before, a second registration let through|||anew
one before, a second registration refused||{"operation":"startETKRegistration","kind":"second_etk_refused","times":-1}|refused
EOF_CASES

echo "-- complete_etk whose completion is refused: the key stays, and the next run registers anew"
completable
sim_ctl POST /sim/injections "$refused_completion" >/dev/null
out=$("$invoke" complete_etk "$(keystore_args "$only")" 2>/dev/null) && fail "refused completion: $out"
[ "$(field "$out" 'o["code"]')" = status ] || fail "refused completion reply: $out"
[ -f "$only.etk-pending" ] || fail "the ETK key went with the refusal"
cp "$only.etk-pending" "$t/foreign.etk-pending"
sim_ctl DELETE /sim/requests >/dev/null
out=$("$invoke" complete_etk "$(keystore_args "$only")" 2>"$t/ce-fresh") || fail "complete_etk after the refusal: $out"
[ "$(check steps "$t/ce-fresh")" = "etk_start,etk_complete,building_p12,done" ] ||
    fail "progress after the refusal: $(check steps "$t/ce-fresh")"
holds_active_etk "$only" || fail "the new ETK is not the one eHealth holds"
[ ! -e "$only.etk-pending" ] || fail "the ETK key was left beside the final keystore"

echo "-- complete_etk beside the ETK key of another certificate: refused, both left"
completable
cp "$t/foreign.etk-pending" "$only.etk-pending"
before=$(sha256sum <"$only")
sim_ctl DELETE /sim/requests >/dev/null
"$invoke" complete_etk "$(keystore_args "$only")" >"$t/c-foreign" 2>/dev/null && fail "complete_etk beside a foreign key: $(cat "$t/c-foreign")"
check error "$t/c-foreign" other "$only.etk-pending holds the ETK key of another certificate: move it away to complete this keystore" ||
    fail "foreign key reply: $(cat "$t/c-foreign")"
cmp -s "$only.etk-pending" "$t/foreign.etk-pending" || fail "the foreign ETK key changed"
[ "$(sha256sum <"$only")" = "$before" ] || fail "the keystore changed"
[ "$(etk_ops)" = 0 ] || fail "an ETK was registered beside a foreign key: $(operations)"
# A link in its place is not followed, nor written over.
ln -sf "$t/foreign.etk-pending" "$only.etk-pending"
"$invoke" complete_etk "$(keystore_args "$only")" >"$t/c-link" 2>/dev/null && fail "complete_etk beside a link: $(cat "$t/c-link")"
check error_like "$t/c-link" io "io error: cannot read $only\.etk-pending: .+" || fail "link reply: $(cat "$t/c-link")"
[ -L "$only.etk-pending" ] || fail "the link was replaced"
[ "$(etk_ops)" = 0 ] || fail "an ETK was registered beside a link: $(operations)"
rm -f "$only.etk-pending"

echo "-- complete_etk whose ETK key cannot be made durable: nothing is completed"
# The first sync of the keystore directory is the one that puts the key's name on disk.
rm -f "$only.etk-pending"
sim_ctl DELETE /sim/requests >/dev/null
strace -f -qq -o /dev/null -P "$(realpath "$keystores")" -e trace=fsync -e inject=fsync:error=EIO:when=1 \
    "$invoke" complete_etk "$(keystore_args "$only")" >"$t/c-unsynced" 2>/dev/null &&
    fail "complete_etk without its key on disk: $(cat "$t/c-unsynced")"
check error "$t/c-unsynced" io "io error: cannot write $only.etk-pending: Input/output error" ||
    fail "unsynced key reply: $(cat "$t/c-unsynced")"
case ",$(operations)," in *,completeETKregistration,*) fail "completeETKregistration sent without its key on disk" ;; esac
[ "$(sha256sum <"$only")" = "$before" ] || fail "the keystore changed"
echo "ETK checkpoint end to end: all checks passed"
