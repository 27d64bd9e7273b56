"""What the VantorPolicy.exe tests share: the Known DLLs of Windows 10 and the DLL names a
PE file imports, as objdump reads them."""
import subprocess

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10, and ntdll,
# which is always mapped from System32. The loader takes these from the system's own
# section objects, never from the program's folder.
KNOWN_DLLS = {
    "advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus",
    "imagehlp", "imm32", "kernel32", "msctf", "msvcrt", "normaliz", "nsi", "ole32",
    "oleaut32", "psapi", "rpcrt4", "sechost", "setupapi", "shcore", "shell32", "shlwapi",
    "user32", "wldap32", "ws2_32", "ntdll",
}


def imported_dlls(objdump, exe):
    """Lower-case names without ".dll" of every DLL that objdump lists as imported."""
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("DLL Name:"):
            name = line.split(":", 1)[1].strip().lower()
            names.append(name[:-4] if name.endswith(".dll") else name)
    return names
