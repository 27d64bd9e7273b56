#!/usr/bin/env bash
# Authenticode-signs one Windows executable in place with osslsigncode, when a
# certificate is given; does nothing otherwise.
#   VANTOR_SIGN_CERT                 PEM certificate (chain), or a PKCS#12 file (.pfx/.p12)
#   VANTOR_SIGN_KEY                  PEM private key (not needed with PKCS#12)
#   VANTOR_SIGN_KEY_PASSWORD_FILE    file holding the key's password (optional)
#   VANTOR_SIGN_KEY_PASSWORD         the password itself (optional; passed on through a
#                                    private temporary file, never on a command line)
#   VANTOR_SIGN_TIMESTAMP_URL        RFC 3161 timestamp server (optional)
set -euo pipefail
file=$1
[ -n "${VANTOR_SIGN_CERT:-}" ] || exit 0

args=(sign -h sha256 -n Vantor)
case "$VANTOR_SIGN_CERT" in
  *.pfx | *.p12 | *.PFX | *.P12) args+=(-pkcs12 "$VANTOR_SIGN_CERT") ;;
  *)
    [ -n "${VANTOR_SIGN_KEY:-}" ] || { echo "sign: VANTOR_SIGN_KEY is not set" >&2; exit 1; }
    args+=(-certs "$VANTOR_SIGN_CERT" -key "$VANTOR_SIGN_KEY")
    ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "${VANTOR_SIGN_KEY_PASSWORD_FILE:-}" ]; then
  args+=(-readpass "$VANTOR_SIGN_KEY_PASSWORD_FILE")
elif [ -n "${VANTOR_SIGN_KEY_PASSWORD:-}" ]; then
  (umask 077 && printf '%s' "$VANTOR_SIGN_KEY_PASSWORD" >"$tmp/pass")
  args+=(-readpass "$tmp/pass")
fi
[ -z "${VANTOR_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$VANTOR_SIGN_TIMESTAMP_URL")

# osslsigncode writes a new file; replace the original only when it succeeded.
if ! osslsigncode "${args[@]}" -in "$file" -out "$tmp/signed" >"$tmp/log" 2>&1; then
  echo "sign: signing $(basename "$file") failed:" >&2
  cat "$tmp/log" >&2
  exit 1
fi
cat "$tmp/signed" >"$file"
echo "sign: signed $(basename "$file")"
