#!/usr/bin/env bash
# request_certificate and renew_certificate on the real stack when the disk lets them down:
# the keystore directory read-only, full, refused by a file size limit, replaced once its
# name check has passed or unable to sync the checkpoint's names, while the checkpoint is
# written (before generateCertificate is sent, which then never is); and the process killed
# inside the checkpoint, between it and generateCertificate, between the checkpoint and the
# final keystore and inside the final write. Needs root (private mounts in a mount namespace of
# their own, so nothing stays mounted), gdb (to stop the process at the exact call before it
# is killed or its directory changed) and strace (to fail one call).
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root for its private mounts"; exit 1; }
command -v gdb >/dev/null || { echo "FAIL: needs gdb (scripts/setup installs it)"; exit 1; }
command -v strace >/dev/null || { echo "FAIL: needs strace (scripts/setup installs it)"; exit 1; }
source "$(dirname "$0")/request_env.sh"
t="$VELLUM_TESTENV_DIR"
mkdir -p "$keystores"

# Runs COMMAND... with the keystore directory as SETUP (shell text, $dir the directory, in a
# mount namespace of its own and a subshell of the command's own) leaves it; stdout into OUT,
# stderr into ERR (through pipes, so that a limit the set-up puts on file sizes is for the
# keystore files alone). The directory as the process saw it is copied to $t/seen-NAME before
# the mount goes.
on_mount() {
    local name=$1 setup=$2 out=$3 err=$4
    shift 4
    rm -rf "$t/seen-$name"
    unshare --mount --propagation private bash -c '
        set -o pipefail
        dir=$1 seen=$2 setup=$3
        shift 3
        { ( eval "$setup" && exec "$@" ) 2>&1 1>&3 3>&- | cat >&2; } 3>&1 | cat
        status=$?
        cp -a "$dir" "$seen"
        exit $status' _ "$keystores" "$t/seen-$name" "$setup" "$@" >"$out" 2>"$err"
}

# Runs a request with the keystore directory replaced by the mount that SETUP (shell text)
# makes; the directory as the process saw it is copied to $t/seen-NAME before the mount goes.
request_on_mount() {
    local name=$1 setup=$2
    on_mount "$name" "$setup" "$t/r-$name" "$t/e-$name" "$invoke" --pin 1234 --pin 1234 request_certificate "$args"
}

# Sets `changed` to the gdb command line that runs COMMAND with ARGS (reply into OUT, events
# into ERR), stops it once the checkpoint's name check has passed (as its placeholder
# certificate is made), runs CHANGE (shell text, $dir the keystore directory) there and lets
# the command go on.
changed_after_check() {
    local change=$1 out=$2 err=$3 command=$4 cargs=$5
    changed=(gdb --batch --nx -q -ex 'set debuginfod enabled off' -ex 'set pagination off'
        -ex 'set breakpoint pending on' -ex 'break vellum::core::crypto::placeholder_certificate'
        -ex "run --pin 1234 --pin 1234 $command '$cargs' >'$out' 2>'$err'"
        -ex "shell dir='$keystores'; $change" -ex continue "$invoke")
}

echo "-- keystore directory read-only: refused before anything is submitted"
sim_ctl DELETE /sim/requests >/dev/null
request_on_mount ro 'mount --bind "$dir" "$dir"; mount -o remount,bind,ro "$dir"' && fail "read-only succeeded: $(cat "$t/r-ro")"
check error "$t/r-ro" io "io error: cannot use the keystore directory $keystores: Read-only file system" ||
    fail "read-only reply: $(cat "$t/r-ro")"
[ -z "$(ls -A "$t/seen-ro")" ] || fail "files left in the read-only directory: $(ls -A "$t/seen-ro")"
sim_requests "$t/q-ro"
[ "$(check count "$t/q-ro" generateCertificate)" = 0 ] || fail "generateCertificate was sent for a read-only directory"
[ "$(check pins "$t/e-ro")" = "authentication/null" ] || fail "read-only PIN requests: $(check pins "$t/e-ro")"

# An issued keystore outside the keystore directory, for the renewals below.
"$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-old" 2>"$t/e-old" || fail "request: $(cat "$t/r-old")"
cp "$(check issued "$t/r-old")" "$t/old.acc-p12" || fail "issued reply: $(cat "$t/r-old")"
rm -f "$keystores"/*
old_pki=$(check inspect "$t/old.acc-p12" "$password" issued)
sim_ctl POST "/sim/certificates/$old_pki" '{"replaceable":true}' >/dev/null
contact=$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["contact"]))' "$args")
renew_args="{\"oldP12Path\":\"$t/old.acc-p12\",\"oldP12Password\":\"$password\",\"contact\":$contact,\"environment\":\"acceptance\",\"p12Password\":\"$password\"}"

# The checkpoint cannot be written: the command ends with the io error naming the file in the
# keystore directory (the keystore, or the file whose name ends so and then matches SUFFIX) for
# the reason MESSAGE, before the signature PIN is asked and before generateCertificate is sent,
# and leaves no file in DIR (the directory as the command saw it).
refused_before_sending() {
    local case=$1 message=$2 dir=$3 suffix=${4:-}
    check error_like "$t/r-$case" io "io error: cannot write $keystores/[^/]*[.]acc-p12$suffix: $message" ||
        fail "$case reply: $(cat "$t/r-$case")"
    sim_requests "$t/q-$case"
    [ "$(check count "$t/q-$case" generateCertificate)" = 0 ] || fail "$case: generateCertificate was sent"
    [ "$(check pins "$t/e-$case")" = "authentication/null" ] || fail "$case PIN requests: $(check pins "$t/e-$case")"
    [ -z "$(ls -A "$dir" | grep -v '^filler$')" ] || fail "$case left files: $(ls -A "$dir")"
}
stopped_at_checkpoint() {
    grep -qE '(^| hit )Breakpoint 1, ' "$t/gdb-$1" || fail "$1 did not stop at the checkpoint: $(tail -5 "$t/gdb-$1")"
}

# name | set-up ($dir: the keystore directory) | change once the name check has passed | message
while IFS='|' read -r name setup change message <&3; do
    for command in request_certificate renew_certificate; do
        case=$name-$command
        echo "-- $command, $name: refused before anything is submitted"
        [ "$command" = request_certificate ] && cargs=$args || cargs=$renew_args
        sim_ctl DELETE /sim/requests >/dev/null
        if [ -z "$change" ]; then
            on_mount "$case" "$setup" "$t/r-$case" "$t/e-$case" "$invoke" --pin 1234 --pin 1234 "$command" "$cargs" &&
                fail "$case succeeded: $(cat "$t/r-$case")"
        else
            changed_after_check "$change" "$t/r-$case" "$t/e-$case" "$command" "$cargs"
            on_mount "$case" "$setup" "$t/gdb-$case" "$t/gdb-$case" "${changed[@]}" </dev/null || true
            stopped_at_checkpoint "$case"
        fi
        refused_before_sending "$case" "$message" "$t/seen-$case"
    done
done 3<<'EOF'
full|mount -t tmpfs -o size=8k,mode=0700 tmpfs "$dir"; cat /dev/zero >"$dir/filler" 2>/dev/null; true||No space left on device
file_size_limit|trap "" XFSZ; ulimit -f 0||File too large
read_only_after_the_name_check|mount --bind "$dir" "$dir"|mount -o remount,bind,ro "$dir"|Read-only file system
EOF

for command in request_certificate renew_certificate; do
    case=dangling-$command
    echo "-- $command, the keystore directory replaced by a dangling link once its name check has passed"
    [ "$command" = request_certificate ] && cargs=$args || cargs=$renew_args
    sim_ctl DELETE /sim/requests >/dev/null
    rm -rf "$keystores.away"
    changed_after_check 'mv "$dir" "$dir.away" && ln -s "$dir.gone" "$dir"' "$t/r-$case" "$t/e-$case" "$command" "$cargs"
    "${changed[@]}" >"$t/gdb-$case" 2>&1 </dev/null || true
    [ -L "$keystores" ] && rm "$keystores" && mv "$keystores.away" "$keystores" || fail "$case: the directory was not replaced"
    stopped_at_checkpoint "$case"
    refused_before_sending "$case" "No such file or directory" "$keystores"
done

# A name the directory could not sync to disk may be gone after a crash, with the key: the
# checkpoint fails like an unwritten one. strace fails the Nth fsync of the directory itself.
# name | which of the directory's syncs fails | the file the reply names
while IFS='|' read -r name nth file <&3; do
    for command in request_certificate renew_certificate; do
        case=$name-$command
        echo "-- $command, $name: refused before anything is submitted"
        [ "$command" = request_certificate ] && cargs=$args || cargs=$renew_args
        sim_ctl DELETE /sim/requests >/dev/null
        strace -f -qq -o /dev/null -P "$(realpath "$keystores")" -e trace=fsync -e inject=fsync:error=EIO:when="$nth" \
            "$invoke" --pin 1234 --pin 1234 "$command" "$cargs" >"$t/r-$case" 2>"$t/e-$case" &&
            fail "$case succeeded: $(cat "$t/r-$case")"
        refused_before_sending "$case" "Input/output error" "$keystores" "$file"
    done
done 3<<'EOF'
keystore_name_not_synced|1|
sidecar_name_not_synced|2|[.]pending[.]json
EOF

echo "-- room for the keystore but not for its sidecar: the keystore goes again, nothing is sent"
# tmpfs counts whole pages: one page is left for the keystore, none for the sidecar.
sim_ctl DELETE /sim/requests >/dev/null
request_on_mount half 'mount -t tmpfs -o size=8k,mode=0700 tmpfs "$dir"; head -c 4096 /dev/zero >"$dir/filler"' &&
    fail "half succeeded: $(cat "$t/r-half")"
check error "$t/r-half" io || fail "half reply: $(cat "$t/r-half")"
grep -q '"message":"io error: cannot write .*\.acc-p12\.pending\.json: No space left on device"' "$t/r-half" ||
    fail "half message: $(cat "$t/r-half")"
[ "$(ls -A "$t/seen-half")" = filler ] || fail "files left: $(ls -A "$t/seen-half")"
sim_requests "$t/q-half"
[ "$(check count "$t/q-half" generateCertificate)" = 0 ] || fail "generateCertificate was sent without a sidecar"

echo "-- disk full after the checkpoint: the final write fails, the checkpoint stays whole"
# The disk fills once the ETK key is in the sidecar; the answer to its completion, held back,
# leaves the filler its time. The io error names the final keystore, and no temporary file is
# left.
sim_ctl POST /sim/injections '{"operation":"completeETKregistration","kind":"delay","seconds":2}' >/dev/null
request_on_mount late 'mount -t tmpfs -o size=64k,mode=0700 tmpfs "$dir"
    (for _ in $(seq 600); do grep -qs etk_registration "$dir"/*.pending.json && break; sleep 0.05; done
     cat /dev/zero >"$dir/filler" 2>/dev/null) &' &&
    fail "late full succeeded: $(cat "$t/r-late")"
sim_ctl DELETE /sim/injections >/dev/null
grep -q '"step":"done"' "$t/e-late" || fail "the final keystore was not built"
left=$(cd "$t/seen-late" && ls -A | grep -v '^filler$' | sort | tr '\n' '|')
case "$left" in *".acc-p12|"*".acc-p12.pending.json|") ;; *) fail "files left: $left" ;; esac
[ "$(echo "$left" | tr '|' '\n' | grep -c .)" = 2 ] || fail "files left besides the checkpoint: $left"
file=$(cd "$t/seen-late" && ls | grep '[.]acc-p12$')
check error "$t/r-late" io "io error: cannot write $keystores/$file: No space left on device" ||
    fail "late full reply: $(cat "$t/r-late")"
check inspect "$t/seen-late/$file" "$password" pending >/dev/null || fail "the checkpoint is not whole after the failed final write"

# Runs a request under gdb with the gdb commands given, which stop it where it is to die;
# gdb then kills it (SIGKILL). HITS is how many breakpoint stops gdb must have reported.
request_killed_at() {
    local name=$1 hits=$2
    shift 2
    killed_at "$name" "$hits" "$@" -- --pin 1234 --pin 1234 request_certificate "$args"
}
# The same of any command: NAME HITS GDB-COMMAND... -- VELLUM-INVOKE-ARGUMENT...
killed_at() {
    local name=$1 hits=$2
    shift 2
    local commands=(-ex 'set debuginfod enabled off' -ex 'set pagination off' -ex 'set breakpoint pending on')
    while [ "$1" != -- ]; do
        commands+=(-ex "$1")
        shift
    done
    shift
    gdb --batch --nx -q "${commands[@]}" -ex kill --args "$invoke" "$@" >"$t/gdb-$name" 2>&1 </dev/null || true
    [ "$(grep -c -E '( hit (Breakpoint [0-9]+,|Catchpoint [0-9]+ \()|^Breakpoint [0-9]+, )' "$t/gdb-$name")" = "$hits" ] ||
        fail "the request did not stop where it was to be killed: $(tail -20 "$t/gdb-$name" | cut -c1-300)"
    grep -q 'exited normally\|exited with code' "$t/gdb-$name" && fail "the request ended by itself: $(tail -5 "$t/gdb-$name" | cut -c1-300)"
    return 0
}
newest_keystore() { ls -t "$keystores"/*.acc-p12 | head -1; }
# The temporary file of a write: the target's name, a dot, 16 random hex digits and ".tmp".
temporary_of() { ls "$1".*.tmp 2>/dev/null | grep -E '[.][0-9a-f]{16}[.]tmp$' | head -1; }

echo "-- killed between the checkpoint and the final write"
sim_ctl POST /sim/settings '{"deliverAfter":3}' >/dev/null
rm -f "$keystores"/*
"$invoke" --pin 1234 --pin 1234 request_certificate "$args" >"$t/r-k1" 2>"$t/e-k1" &
pid=$!
for _ in $(seq 300); do
    grep -q '"fetching_certificate"' "$t/e-k1" && break
    sleep 0.1
done
grep -q '"fetching_certificate"' "$t/e-k1" || { kill -9 "$pid"; fail "the fetch did not start"; }
kill -9 "$pid"
wait "$pid" 2>/dev/null && fail "the request ended before it was killed"
p12=$(newest_keystore)
[ -f "$p12.pending.json" ] || fail "no sidecar beside $p12"
check inspect "$p12" "$password" pending >/dev/null || fail "the checkpoint does not open after the kill"

echo "-- killed inside the checkpoint, before its keystore has its name: nothing was sent"
sim_ctl POST /sim/settings '{"deliverAfter":0}' >/dev/null
sim_ctl DELETE /sim/requests >/dev/null
rm -f "$keystores"/*
request_killed_at checkpoint-rename 1 "break -qualified renameat2" run
sim_requests "$t/q-checkpoint-rename"
[ "$(check count "$t/q-checkpoint-rename" generateCertificate)" = 0 ] || fail "generateCertificate was sent before the checkpoint"
[ -z "$(ls "$keystores" | grep -E '[.]acc-p12(.pending.json)?$')" ] || fail "the checkpoint has its name: $(ls "$keystores")"
[ "$("$invoke" list_pending_requests 2>/dev/null)" = "[]" ] || fail "a request is listed: $("$invoke" list_pending_requests)"

echo "-- killed once the checkpoint is written, before generateCertificate is sent"
sim_ctl DELETE /sim/requests >/dev/null
rm -f "$keystores"/*
request_killed_at before-post 1 "break vellum::core::ra::send_generate_certificate" run
sim_requests "$t/q-before-post"
[ "$(check count "$t/q-before-post" generateCertificate)" = 0 ] || fail "generateCertificate was sent"
p12=$(newest_keystore)
sim_ctl GET /sim/state >"$t/s-before-post"
check checkpointed "$p12" "$password" "$t/s-before-post" no || fail "the checkpoint before the post"
# A request that never left stays listed until the user discards it.
out=$("$invoke" discard_pending_request "{\"keystorePath\":\"$p12\"}" 2>/dev/null) || fail "discard: $out"
[ -z "$(ls -A "$keystores")" ] || fail "files left after the discard: $(ls -A "$keystores")"

# The checkpoint writes the keystore and the sidecar, each through a temporary file; its
# keystore takes its name by an exclusive renameat2, so the final keystore's temporary file is
# the first one named after an ".acc-p12" file that rename moves.
final_tmp='$_regex((char*)$rdi, ".*[.]acc-p12[.][0-9a-f]{16}[.]tmp$")'

echo "-- killed inside the final write, before the rename"
sim_ctl POST /sim/settings '{"deliverAfter":0}' >/dev/null
rm -f "$keystores"/*
request_killed_at rename 1 "break -qualified rename if $final_tmp" run
p12=$(newest_keystore)
tmp=$(temporary_of "$p12")
[ -n "$tmp" ] && [ -f "$tmp" ] || fail "no final keystore in a temporary file beside $p12"
check inspect "$p12" "$password" pending >/dev/null || fail "the pending keystore does not open after the kill"
[ -f "$p12.pending.json" ] || fail "the sidecar went before the final keystore was in place"
check inspect "$tmp" "$password" issued >/dev/null || fail "the written temporary file is not the final keystore"
# Nothing ever renames that file now: the listing removes it, and a resume completes the request.
before=$(ls -A "$keystores" | grep -v '[.]tmp$')
[ "$("$invoke" list_pending_requests 2>/dev/null | python3 -c 'import json,sys; print([p["path"] for p in json.load(sys.stdin)])')" = "['$p12']" ] ||
    fail "the request killed in its final write is not listed"
[ ! -e "$tmp" ] || fail "the listing left the temporary file of the killed final write"
[ "$(ls -A "$keystores")" = "$before" ] || fail "the listing changed other files: $(ls -A "$keystores")"
out=$("$invoke" resume_certificate_request "{\"keystorePath\":\"$p12\",\"p12Password\":\"$password\"}" 2>/dev/null) ||
    fail "resume after the killed final write: $out"
echo "$out" >"$t/r-resume-rename"
[ "$(check issued "$t/r-resume-rename")" = "$p12" ] || fail "resume reply: $out"

echo "-- complete_etk killed inside its final write, run again: no temporary file outlives it"
only="$keystores/Dr Only 20260102-030405.acc-p12"
authentication_only "$p12" "$only" "$password"
only_args="{\"keystorePath\":\"$only\",\"p12Password\":\"$password\"}"
killed_at complete-rename 1 "break -qualified rename if $final_tmp" run -- complete_etk "$only_args"
tmp=$(temporary_of "$only")
[ -n "$tmp" ] && [ -f "$tmp" ] || fail "no final keystore in a temporary file beside $only"
[ -f "$only.etk-pending" ] || fail "the ETK key is not kept beside $only"
out=$("$invoke" complete_etk "$only_args" 2>/dev/null) || fail "complete_etk again: $out"
[ "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["p12Path"])' "$out")" = "$only" ] ||
    fail "complete_etk again replied: $out"
check inspect "$only" "$password" issued >/dev/null || fail "the completed keystore does not open"
[ -z "$(ls -A "$keystores" | grep '[.]tmp$')" ] || fail "temporary files left: $(ls -A "$keystores")"
[ ! -e "$only.etk-pending" ] || fail "the ETK key was left beside the completed keystore"

echo "-- killed inside the final write, as the temporary file is created"
rm -f "$keystores"/*
# Each openat stops twice (entry and return): the fourth stop is the return of the final one.
request_killed_at open 1 "catch syscall openat" "condition 1 \$_regex((char*)\$rsi, \".*[.]acc-p12[.][0-9a-f]{16}[.]tmp\$\")" 'ignore 1 3' run
[ -n "$(temporary_of "$(newest_keystore)")" ] || fail "the temporary file of the final keystore was not created"
p12=$(newest_keystore)
check inspect "$p12" "$password" pending >/dev/null || fail "the pending keystore does not open after the kill"
[ -f "$p12.pending.json" ] || fail "no sidecar beside $p12"

echo "-- killed after the rename, before the directory is synced"
rm -f "$keystores"/*
request_killed_at dirsync 2 "break -qualified rename if $final_tmp" run 'break -qualified fsync' continue
p12=$(newest_keystore)
[ -z "$(temporary_of "$p12")" ] || fail "the temporary file is still there after the rename"
check inspect "$p12" "$password" issued >/dev/null || fail "the final keystore does not open after the kill"
# The sidecar is still there, so the request is listed; a discard of it leaves the keystore.
[ -f "$p12.pending.json" ] || fail "the sidecar went before the kill"
out=$("$invoke" discard_pending_request "{\"keystorePath\":\"$p12\"}" 2>/dev/null) && fail "the discard succeeded: $out"
echo "$out" >"$t/r-discard"
check error "$t/r-discard" keystore_completed || fail "discard reply: $out"
check inspect "$p12" "$password" issued >/dev/null || fail "the discard did not leave the issued keystore"
[ ! -e "$p12.pending.json" ] || fail "the stale sidecar is still there after the discard"
echo "request_certificate faults end to end: all checks passed"
