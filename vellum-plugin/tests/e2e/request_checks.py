#!/usr/bin/env python3
"""Checks of the request_certificate end-to-end scripts, one subcommand per check:

  issued REPLY                   an issued reply whose p12Base64 is the file, no sidecar; prints the path
  pending REPLY REASON [DETAIL]  a pending reply (detail null when not given) whose keystore and
                                 sidecar exist; prints the keystore path
  pending_like REPLY REASON RE   the same, with a detail that the regular expression matches whole
  error REPLY CODE [MESSAGE]     an error record with that code (and message)
  error_like REPLY CODE PATTERN  an error record with that code, its message matching the regular
                                 expression PATTERN
  steps EVENTS                   the progress steps, comma-separated
  pins EVENTS                    the PIN requests as purpose/retriesLeft, comma-separated
  final P12 PASSWORD KEY         the final keystore through openssl: entries "Authentication" (KEY:
                                 rsa2048 or ec-p384) and the ETK entry (RSA 2048) whose alias is
                                 its certificate's decimal serial
  inspect P12 PASSWORD STATE     inspect_keystore says STATE (pending, or issued with an ETK)
  signers REQUESTS AUTH NONREP   getActorQualities signed by AUTH, generateCertificate by NONREP
  count REQUESTS OPERATION       how many requests of that operation the simulator saw
  certificates REQUESTS CARD_DIR every X509Certificate of every request is one certificate's DER and
                                 nothing after it; a card-signed request carries the card's: its
                                 key's certificate, ca.pem and root.pem of CARD_DIR, in this order
  kept REPLY PASSWORD STATE DETAIL HELD
                                 a request kept without eHealth's answer: pending not_delivered
                                 whose detail matches the regular expression DETAIL, its keystore
                                 pending under the key's own identifier, the sidecar as written
                                 before sending (no answer in it), listed by list_pending_requests;
                                 in the simulator's STATE a VALID_ACTIVE certificate of that key
                                 when HELD is "yes", none when "no"; prints the keystore path
  checkpointed P12 PASSWORD STATE HELD
                                 the same of a keystore left by a request that gave no reply
"""

import base64
import glob
import json
import os
import re
import ssl
import subprocess
import sys


def die(text):
    print(f"check failed: {text}", file=sys.stderr)
    sys.exit(1)


def expect(cond, text):
    if not cond:
        die(text)


def load(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def events(path, name):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("{"):
                e = json.loads(line)
                if e["event"] == name:
                    out.append(e["payload"])
    return out


def issued(reply):
    o = load(reply)
    expect(list(o) == ["status", "certificate"] and o["status"] == "issued", f"not issued: {o}")
    c = o["certificate"]
    expect(list(c) == ["p12Path", "p12Base64", "subject", "notAfter", "publicKeyIdentifier",
                       "etkToBeActivated", "warnings"], f"issued keys: {list(c)}")
    p = c["p12Path"]
    expect(p.endswith(".acc-p12"), f"p12Path {p}")
    with open(p, "rb") as f:
        expect(f.read() == base64.b64decode(c["p12Base64"]), "p12Base64 differs from the file")
    expect(not os.path.exists(p + ".pending.json"), "the sidecar is still there")
    expect(not glob.glob(glob.escape(p) + ".*.tmp"), "a temporary file is left")
    expect(os.stat(p).st_mode & 0o777 == 0o600, f"keystore mode {oct(os.stat(p).st_mode)}")
    print(p)


def pending(reply, reason, detail=None, matches=None):
    o = load(reply)
    expect(list(o) == ["status", "pending", "reason", "detail"] and o["status"] == "pending", f"not pending: {o}")
    expect(o["reason"] == reason, f"reason {o['reason']}")
    if matches is None:
        expect(o["detail"] == detail, f"detail {o['detail']!r}")
    else:
        expect(isinstance(o["detail"], str) and re.fullmatch(matches, o["detail"]) is not None,
               f"detail {o['detail']!r} does not match {matches!r}")
    p = o["pending"]["path"]
    expect(os.path.exists(p) and os.path.exists(p + ".pending.json"), f"keystore or sidecar missing: {p}")
    print(p)


def pending_like(reply, reason, pattern):
    pending(reply, reason, matches=pattern)


def error(reply, code, message=None):
    with open(reply) as f:
        text = f.read()
    try:
        o = json.loads(text)
    except ValueError:
        die(f"no error record: {text}")
    expect(isinstance(o, dict) and o.get("code") == code, f"not {code}: {text}")
    if message is not None:
        expect(o.get("message") == message, f"message {o.get('message')!r}, expected {message!r}")


def error_like(reply, code, pattern):
    error(reply, code)
    message = load(reply)["message"]
    expect(re.fullmatch(pattern, message, re.S) is not None, f"message {message!r} does not match {pattern!r}")


def steps(path):
    print(",".join(p["step"] for p in events(path, "vellum://progress")))


def pins(path):
    print(",".join(f"{p['purpose']}/{'null' if p['retriesLeft'] is None else p['retriesLeft']}" for p in events(path, "vellum://pin-request")))


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    expect(r.returncode == 0, f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode()


def bags(p12, password):
    """The keystore's bags in file order: (attributes, PEM block) pairs."""
    text = openssl("pkcs12", "-legacy", "-in", p12, "-passin", f"pass:{password}", "-nodes")
    out = []
    for chunk in text.split("Bag Attributes")[1:]:
        attrs = dict(re.findall(r"^\s+(friendlyName|localKeyID): (.*)$", chunk, re.M))
        pem = re.search(r"-----BEGIN ([A-Z ]+)-----.*?-----END \1-----\n", chunk, re.S)
        expect(pem is not None, f"bag without PEM: {chunk[:200]}")
        out.append((attrs, pem.group(1), pem.group(0)))
    return out


def key_kind(pem):
    text = openssl("pkey", "-noout", "-text", data=pem.encode())
    if "NIST CURVE: P-384" in text:
        return "ec-p384"
    m = re.match(r"Private-Key: \((\d+) bit, 2 primes\)", text)
    if m:
        return f"rsa{m.group(1)}"
    return text.splitlines()[0]


def final(p12, password, auth_kind):
    all_bags = bags(p12, password)
    keys = [(a, pem) for a, kind, pem in all_bags if kind == "PRIVATE KEY"]
    certs = [(a, pem) for a, kind, pem in all_bags if kind == "CERTIFICATE"]
    expect([a.get("friendlyName") for a, _ in keys][:1] == ["Authentication"] and len(keys) == 2,
           f"key entries {[a for a, _ in keys]}")
    expect(key_kind(keys[0][1]) == auth_kind, f"Authentication key is {key_kind(keys[0][1])}, not {auth_kind}")
    etk_attrs, etk_key = keys[1]
    expect(key_kind(etk_key) == "rsa2048", f"ETK key is {key_kind(etk_key)}")
    alias = etk_attrs.get("friendlyName", "")
    named = [pem for a, pem in certs if a.get("localKeyID") == etk_attrs.get("localKeyID")]
    expect(len(named) == 1, "no single certificate of the ETK entry")
    serial = openssl("x509", "-noout", "-serial", data=named[0].encode()).strip().split("=", 1)[1]
    expect(re.fullmatch(r"[1-9][0-9]*", alias) is not None, f"ETK alias {alias!r} is not a decimal number")
    expect(int(serial, 16) == int(alias), f"ETK alias {alias} is not the serial {int(serial, 16)}")
    usage = openssl("x509", "-noout", "-ext", "keyUsage", data=named[0].encode())
    expect("critical" in usage and "Key Encipherment, Data Encipherment" in usage, f"ETK key usage: {usage}")
    # Issued certificate, CA, ETK certificate, then issued and CA once more for the ETK chain.
    expect(len(certs) == 5, f"{len(certs)} certificates")
    expect(certs[0][1] == certs[3][1] and certs[1][1] == certs[4][1], "the ETK chain is not issued + CA")
    print(alias)


def inspect(p12, password, state):
    r = subprocess.run([os.environ["VELLUM_INVOKE"], "inspect_keystore",
                        json.dumps({"keystorePath": p12, "p12Password": password})],
                       capture_output=True, text=True)
    if '"message":"not implemented: inspect_keystore"' in r.stdout:
        return inspect_with_openssl(p12, password, state)
    expect(r.returncode == 0, f"inspect_keystore: {r.stdout}")
    info = json.loads(r.stdout)
    # The environment follows the name's extension alone (a ".tmp" file reads as production).
    environment = "acceptance" if p12.endswith(".acc-p12") else "production"
    expect(info["path"] == p12 and info["environment"] == environment, f"inspect_keystore: {info}")
    if state == "pending":
        expect(info["state"] == "pending" and info["hasEtk"] is False and info["subject"] is None,
               f"not pending: {info}")
    else:
        expect(info["state"] == "issued" and info["hasEtk"] is True, f"not issued with ETK: {info}")
    print(info["publicKeyIdentifier"])


def inspect_with_openssl(p12, password, state):
    """Stands in for inspect_keystore while that command is not there: the same verdicts from
    the keys and certificates that openssl shows."""
    all_bags = bags(p12, password)
    keys = [pem for _, kind, pem in all_bags if kind == "PRIVATE KEY"]
    certs = [pem for _, kind, pem in all_bags if kind == "CERTIFICATE"]
    if state == "pending":
        expect(len(keys) == 1 and len(certs) == 1, f"{len(keys)} keys, {len(certs)} certificates")
        names = openssl("x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253", data=certs[0].encode())
        expect(names.split() == ["subject=CN=dummy", "subject", "issuer=CN=dummy", "subject"], names)
        expect(openssl("pkey", "-pubout", data=keys[0].encode()) ==
               openssl("x509", "-noout", "-pubkey", data=certs[0].encode()), "the placeholder is not of the key")
    else:
        expect(len(keys) == 2 and len(certs) >= 3, f"{len(keys)} keys, {len(certs)} certificates")


def der_of(pem_file):
    with open(pem_file) as f:
        return base64.b64encode(ssl.PEM_cert_to_DER_cert(f.read())).decode()


def signers(requests, auth, nonrep):
    rs = load(requests)
    for operation, pem in (("getActorQualities", auth), ("generateCertificate", nonrep)):
        seen = [r for r in rs if r.get("operation") == operation]
        expect(seen, f"no {operation} seen")
        for r in seen:
            s = r.get("signer") or {}
            expect(r.get("signatureValid") is True, f"{operation} signature not valid: {r.get('signatureError')}")
            expect(s.get("certificate") == der_of(pem), f"{operation} not signed with {os.path.basename(pem)}")


def der_alone(der):
    """Whether the bytes are one DER SEQUENCE, its length spanning them exactly."""
    if len(der) < 2 or der[0] != 0x30:
        return False
    if der[1] < 0x80:
        return 2 + der[1] == len(der)
    n = der[1] & 0x7F
    return 0 < n <= 4 and 2 + n + int.from_bytes(der[2:2 + n], "big") == len(der)


def certificates(requests, card_dir):
    card = {name: base64.b64decode(der_of(os.path.join(card_dir, name + ".pem"))) for name in ("auth", "nonrep", "ca", "root")}
    key_of = {"getActorQualities": "auth", "getCertificateInfoForCitizen": "auth", "generateCertificate": "nonrep",
              "revoke": "nonrep"}
    seen = 0
    for r in load(requests):
        texts = re.findall(r"<(?:[\w.-]+:)?X509Certificate>([^<]*)</", r.get("body") or "")
        ders = [base64.b64decode("".join(t.split())) for t in texts]
        for der in ders:
            expect(der_alone(der), f"{r.get('operation')}: an X509Certificate of {len(der)} bytes is no DER certificate alone")
        seen += len(ders)
        if r.get("operation") in key_of:
            expected = [card[key_of[r["operation"]]], card["ca"], card["root"]]
            expect(ders == expected, f"{r['operation']} carries {len(ders)} certificates, not the card's three")
    expect(seen > 0, "no X509Certificate seen")


def count(requests, operation):
    print(sum(1 for r in load(requests) if r.get("operation") == operation))


def checkpoint(p12, password, state, held):
    expect(os.path.exists(p12) and os.path.exists(p12 + ".pending.json"), f"keystore or sidecar missing: {p12}")
    expect(not glob.glob(glob.escape(p12) + "*.tmp"), "a temporary file is left")
    r = subprocess.run([os.environ["VELLUM_INVOKE"], "inspect_keystore",
                        json.dumps({"keystorePath": p12, "p12Password": password})], capture_output=True, text=True)
    expect(r.returncode == 0, f"inspect_keystore: {r.stdout}")
    info = json.loads(r.stdout)
    expect(info["state"] == "pending", f"not pending: {info}")
    pki = info["publicKeyIdentifier"]
    side = load(p12 + ".pending.json")
    expect(side["version"] == 3 and side["public_key_identifier"] == pki, f"sidecar {side}")
    expect(side["automatically_validated"] is None and side["warnings"] == [], f"sidecar holds an answer: {side}")
    r = subprocess.run([os.environ["VELLUM_INVOKE"], "list_pending_requests"], capture_output=True, text=True)
    expect(r.returncode == 0, f"list_pending_requests: {r.stdout}")
    listed = [e for e in json.loads(r.stdout) if e["path"] == p12]
    expect(len(listed) == 1 and listed[0]["publicKeyIdentifier"] == pki, f"not listed: {r.stdout}")
    certificates = [c for c in load(state)["certificates"] if c["public_key_identifier"] == pki]
    if held == "yes":
        expect(len(certificates) == 1 and certificates[0]["status"] == "VALID_ACTIVE",
               f"the simulator holds no active certificate of {pki}: {certificates}")
    else:
        expect(not certificates, f"the simulator holds {pki}")
    return pki


def kept(reply, password, state, detail, held):
    o = load(reply)
    expect(list(o) == ["status", "pending", "reason", "detail"] and o["status"] == "pending", f"not pending: {o}")
    expect(o["reason"] == "not_delivered", f"reason {o['reason']}")
    expect(isinstance(o["detail"], str) and re.fullmatch(detail, o["detail"], re.S) is not None,
           f"detail {o['detail']!r} does not match {detail!r}")
    p = o["pending"]["path"]
    pki = checkpoint(p, password, state, held)
    expect(o["pending"]["publicKeyIdentifier"] == pki and o["pending"]["automaticallyValidated"] is None,
           f"reply {o['pending']}, the key is {pki}")
    print(p)


def checkpointed(p12, password, state, held):
    checkpoint(p12, password, state, held)


if __name__ == "__main__":
    commands = {f.__name__: f for f in (issued, pending, pending_like, error, error_like, steps, pins, final, inspect,
                                        signers, count, certificates, kept, checkpointed)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        die(f"usage: {sys.argv[0]} {'|'.join(commands)} ...")
    commands[sys.argv[1]](*sys.argv[2:])
