#!/usr/bin/env bash
# Signs a program, library, setup program or MSI package in place with the
# build's code-signing identity: sign.sh FILE P12 [PASSWORD_FILE]. Without a
# password file the password comes from QZ_SIGN_P12_PASSWORD, so a release's
# password stays out of the build tree and off command lines.
set -euo pipefail
file=$1 p12=$2 passfile=${3:-}
tmp="$file.signing"
rm -f "$tmp"
if [ -n "$passfile" ]; then
  osslsigncode sign -pkcs12 "$p12" -readpass "$passfile" -h sha256 -n "Tallisto Client" -in "$file" -out "$tmp" >/dev/null
else
  [ -n "${QZ_SIGN_P12_PASSWORD+set}" ] || { echo "sign.sh: QZ_SIGN_P12_PASSWORD is not set for $p12" >&2; exit 1; }
  printf '%s' "$QZ_SIGN_P12_PASSWORD" |
    osslsigncode sign -pkcs12 "$p12" -readpass - -h sha256 -n "Tallisto Client" -in "$file" -out "$tmp" >/dev/null
fi
mv -f "$tmp" "$file"
