#!/usr/bin/env python3
"""Checks the APDU log of the virtual eID card (virtual-eid --apdu-log) after several programs
used the card:

  card_log_check.py LOG SIGNATURES

Every MANAGE SECURITY ENVIRONMENT comes right after an accepted SELECT of the Belpic DF (DF00)
by its file identifier, where the keys are; every VERIFY comes right after an accepted MANAGE SECURITY
ENVIRONMENT; every accepted VERIFY is followed at once by the signature (and its GET
RESPONSE), with no other command, reset or power event in between; exactly SIGNATURES
signatures were made. Prints the number of commands.
"""

import sys


def die(text):
    print(f"card log check failed: {text}", file=sys.stderr)
    sys.exit(1)


def main(path, signatures):
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    # Pairs of (command, status word) and lone events, in order.
    entries = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("> "):
            answer = lines[i + 1] if i + 1 < len(lines) and lines[i + 1].startswith("< ") else None
            if answer is None:
                die(f"line {i + 1}: a command without an answer")
            entries.append((line[2:], answer[2:], i + 1))
            i += 2
        else:
            entries.append((line, None, i + 1))
            i += 1

    def ins(entry):
        return entry[0][2:4] if entry[1] is not None else None

    made = 0
    for n, entry in enumerate(entries):
        if ins(entry) == "22":
            before = entries[n - 1] if n > 0 else None
            if before is None or before[0] != "00A4020C02DF00" or before[1] != "9000":
                die(f"line {entry[2]}: MSE not right after an accepted SELECT of the Belpic DF: {before}")
        if ins(entry) != "20":
            continue
        before = entries[n - 1] if n > 0 else None
        if before is None or ins(before) != "22" or before[1] != "9000":
            die(f"line {entry[2]}: VERIFY not right after an accepted MSE: {before}")
        if entry[1] != "9000":
            continue
        after = entries[n + 1:n + 3]
        if not after or ins(after[0]) != "2A":
            die(f"line {entry[2]}: after an accepted VERIFY comes {after[:1]}, not the signature")
        if after[0][1].startswith("61") and (len(after) < 2 or ins(after[1]) != "C0"):
            die(f"line {after[0][2]}: the signature's GET RESPONSE does not follow it: {after[1:]}")
        if after[0][1] != "9000" and not after[0][1].startswith("61"):
            die(f"line {after[0][2]}: signature refused: {after[0][1]}")
        made += 1
    if made != signatures:
        die(f"{made} signatures, expected {signatures}")
    print(sum(1 for e in entries if e[1] is not None))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        die("usage: card_log_check.py LOG SIGNATURES")
    main(sys.argv[1], int(sys.argv[2]))
