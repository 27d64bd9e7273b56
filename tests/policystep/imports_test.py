#!/usr/bin/env python3
"""VantorPolicy.exe runs as administrator from a folder its user can write. Windows resolves
an imported DLL that is not a Known DLL from the program's own folder first, before main
runs, so the step may import Known DLLs only. Nor may it name a side-by-side assembly
(a manifest dependency such as the common controls), which is also looked for beside the
program first. The C++ runtime is linked in, so no libstdc++, libgcc or winpthread DLL.
  imports_test.py <objdump> <VantorPolicy.exe>"""
import sys

from pe_imports import KNOWN_DLLS, imported_dlls


def main(objdump, exe):
    names = imported_dlls(objdump, exe)
    print("imports:", ", ".join(names))
    bad = [n for n in names if n not in KNOWN_DLLS]
    for n in bad:
        print(f"{exe}: imports {n}.dll, which is no Known DLL")
    with open(exe, "rb") as f:
        if b"dependentAssembly" in f.read():
            print(f"{exe}: its manifest names a side-by-side assembly")
            bad.append("manifest")
    if not names:
        print(f"{exe}: no import table read")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
