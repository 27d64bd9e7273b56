#!/usr/bin/env bash
# Runs a Windows executable under Wine with the project's reusable prefix and quiet
# debug channels. Used by CTest as the cross-compiling emulator.
export WINEPREFIX=${VANTOR_WINEPREFIX:-${HOME}/.cache/vantor/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all,err+module}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
