# Shared set-up of the plug-in's end-to-end scripts; source it. Starts the real PC/SC stack
# with one virtual eID card (PIN 1234; RSA keys, or the kind VELLUM_E2E_CARD_KEY names: rsa or
# ec) and ehealth-sim over HTTPS, points HOME at a fresh directory, and sets repo, card and
# invoke. A script that sets each_card_key=1 before runs again in its place once with each kind,
# RSA and then EC, unless VELLUM_E2E_CARD_KEY names one.
if [ -n "${each_card_key:-}" ] && [ -z "${VELLUM_E2E_CARD_KEY:-}" ]; then
    for key in rsa ec; do
        echo "== $key card"
        VELLUM_E2E_CARD_KEY=$key bash "$0" || exit 1
    done
    exit 0
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
cd "$repo"
source tools/testenv/pcsc-env.sh
vellum_pcsc_begin
card="$VELLUM_TESTENV_DIR/card"
vellum_card_start card 35963 --key "${VELLUM_E2E_CARD_KEY:-rsa}" --dir "$card" --ssin 85073003328 --pin 1234 --apdu-log "$VELLUM_TESTENV_DIR/card.apdus"
EHEALTH_SIM="$VELLUM_BIN_DIR/ehealth-sim"
source tools/ehealth-sim/sim-env.sh --trust "$card/root.pem" --trust "$card/ca.pem"
export HOME="$VELLUM_TESTENV_DIR/home"
mkdir -p "$HOME"
invoke="$VELLUM_BIN_DIR/vellum-invoke"

# authentication_only SRC DST PASSWORD: DST written by openssl with the authentication entry of
# the final keystore SRC only (its key, certificate and CA), as a keystore before its ETK.
authentication_only() {
    local pem
    pem=$(mktemp -d)
    openssl pkcs12 -legacy -in "$1" -passin "pass:$3" -nodes 2>/dev/null >"$pem/all.pem"
    python3 - "$pem/all.pem" "$pem" <<'PY'
import sys,re
text=open(sys.argv[1]).read(); out=sys.argv[2]
chunks=[c for c in text.split("Bag Attributes")[1:]]
def pem(c): return re.search(r'-----BEGIN ([A-Z ]+)-----.*?-----END \1-----\n', c, re.S)
auth=[c for c in chunks if 'friendlyName: Authentication' in c]
key=[pem(c).group(0) for c in auth if 'PRIVATE KEY' in pem(c).group(1)][0]
cert=[pem(c).group(0) for c in auth if pem(c).group(1)=='CERTIFICATE'][0]
# The CA: the first certificate without attributes (issued, CA, ETK, issued, CA).
ca=[pem(c).group(0) for c in chunks if c.startswith(': <No Attributes>') and pem(c).group(1)=='CERTIFICATE'][0]
open(out+'/auth.key','w').write(key); open(out+'/auth.crt','w').write(cert); open(out+'/ca.crt','w').write(ca)
PY
    openssl pkcs12 -export -inkey "$pem/auth.key" -in "$pem/auth.crt" -certfile "$pem/ca.crt" -name Authentication \
        -passout "pass:$3" -out "$2"
    rm -rf "$pem"
}
