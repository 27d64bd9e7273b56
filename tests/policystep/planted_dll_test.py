#!/usr/bin/env python3
"""A DLL planted beside VantorPolicy.exe under each name in its import table is not loaded.

Each run copies the program into a folder of its own with planted.dll under one imported
name and starts it under Wine with WINEDLLOVERRIDES="<name>=n,b": the program's folder first,
as Windows searches for an imported DLL that is not a Known DLL. The planted DLL ends the
process with status 86 when its DllMain runs; Wine's loaddll trace also names a native load
of it (a planted kernel32 is mapped but never initialised). The step runs as it would be
started, with a pipe that nobody serves, and ends at once.

Wine 8 has no Known DLL list (its loader never reads the KnownDLLs key), so with "n,b" it
takes even a Known DLL such as advapi32 from the program's folder. Windows does not: a Known
DLL is always mapped from the system's own copy ("Dynamic-link library search order": if
the DLL is on the list of known DLLs, the system uses its copy of the known DLL instead of
searching for it). So a name Wine loads from the folder passes only when it is on the
Known DLL list, and any other name must not load. A control program importing wtsapi32
(no Known DLL) shows that a plant that loads is seen.
  planted_dll_test.py <wine-run.sh> <objdump> <VantorPolicy.exe> <planted.dll> <control.exe>"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from pe_imports import KNOWN_DLLS, imported_dlls

PLANTED_STATUS = 86
PIPE = "\\\\.\\pipe\\vantor-elevated-" + "0" * 32
NATIVE_LOAD = re.compile(r'Loaded L"([^"]+)" at \S+: native')


def planted_loaded(wine, program, name, planted, args):
    """Whether Wine loads planted.dll, put beside a copy of program as <name>.dll."""
    with tempfile.TemporaryDirectory(prefix="vantor-plant-") as folder:
        exe = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, exe)
        shutil.copy(planted, os.path.join(folder, name + ".dll"))
        env = dict(os.environ, WINEDEBUG="-all,+loaddll", WINEDLLOVERRIDES=f"mscoree,mshtml=;{name}=n,b")
        run = subprocess.run([wine, exe] + args, env=env, capture_output=True, text=True,
                             errors="replace", timeout=120)
        native = [p for p in NATIVE_LOAD.findall(run.stderr)
                  if p.replace("\\\\", "\\").rsplit("\\", 1)[-1].lower() == name + ".dll"]
        return run.returncode == PLANTED_STATUS or bool(native)


def main(wine, objdump, program, planted, control):
    failed = False
    if not planted_loaded(wine, control, "wtsapi32", planted, []):
        print("control: a wtsapi32.dll planted beside a program importing it was not loaded; "
              "this test would not see a plant")
        failed = True
    else:
        print("control: wtsapi32 (no Known DLL) planted beside its importer: loaded")

    names = imported_dlls(objdump, program)
    if not names:
        print(f"{program}: no import table read")
        return 1
    for name in names:
        loaded = planted_loaded(wine, program, name, planted, ["--policy-step", PIPE])
        known = name in KNOWN_DLLS
        if not loaded:
            print(f"{name}: not loaded")
        elif known:
            print(f"{name}: loaded under Wine (no Known DLL list); a Known DLL, which Windows "
                  "never takes from the program's folder")
        else:
            print(f"{name}: loaded from the program's folder, and no Known DLL")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
