#!/usr/bin/env python3
"""Every library the program loads at run time comes from System32: a bare name in
LoadLibrary would look in the program's own folder first, where anyone who can write there
could put a DLL of that name. Reads the sources under the folder given (src/)."""
import pathlib
import re
import sys

CALL = re.compile(r"\bLoadLibrary(Ex)?[AW]?\s*\(")


def call_text(text, start):
    """The call's argument text, from its opening parenthesis to the matching one."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return text[start:]


def main(root):
    bad = []
    for path in sorted(pathlib.Path(root).rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in CALL.finditer(text):
            args = call_text(text, m.end() - 1)
            if m.group(1) != "Ex" or "LOAD_LIBRARY_SEARCH_SYSTEM32" not in args:
                line = text.count("\n", 0, m.start()) + 1
                bad.append(f"{path}:{line}: {m.group(0)}{args[1:]}")
    for b in bad:
        print("loads a library from outside System32:", b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
