#!/usr/bin/env bash
# Signs one Windows program or driver in place with osslsigncode (SHA-256).
#   packaging/windows/sign.sh <file>
# The certificate and its key: CORVANE_SIGN_PKCS12, a PKCS#12 file. Its
# password: CORVANE_SIGN_PASSWORD_FILE, a file holding it, or
# CORVANE_SIGN_PASSWORD; it reaches osslsigncode through a file only, never
# on a command line. CORVANE_SIGN_TIMESTAMP_URL, when set, names a
# timestamping server.
set -euo pipefail
file=${1:?usage: sign.sh <file>}
: "${CORVANE_SIGN_PKCS12:?CORVANE_SIGN_PKCS12 names no certificate}"
[ -f "$CORVANE_SIGN_PKCS12" ] || { echo "sign.sh: no certificate file $CORVANE_SIGN_PKCS12" >&2; exit 1; }

password_file=${CORVANE_SIGN_PASSWORD_FILE:-}
cleanup=()
if [ -z "$password_file" ]; then
    password_file=$(mktemp)
    cleanup+=("$password_file")
    chmod 600 "$password_file"
    printf '%s' "${CORVANE_SIGN_PASSWORD:-}" >"$password_file"
fi
signed=$(mktemp)
cleanup+=("$signed")
trap 'rm -f "${cleanup[@]}"' EXIT

timestamp=()
[ -n "${CORVANE_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$CORVANE_SIGN_TIMESTAMP_URL")
rm -f "$signed"
if ! osslsigncode sign -pkcs12 "$CORVANE_SIGN_PKCS12" -readpass "$password_file" -h sha256 \
        -n corvane "${timestamp[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
    echo "sign.sh: could not sign $(basename "$file"):" >&2
    # osslsigncode's reasons, which never hold the password
    sed 's/^/  /' "$signed.log" >&2
    rm -f "$signed.log"
    exit 1
fi
rm -f "$signed.log"
cat "$signed" >"$file"
echo "signed $(basename "$file")"
