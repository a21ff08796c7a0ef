#!/bin/bash
# A real consumer of repaired requests: openssl rejects a request whose
# SPKAC value is wrapped at 64 columns with CR LF, and verifies it once
# keytrim has repaired it. Skipped (status 77) where openssl is missing.
# Usage: consumer.sh KEYTRIM
set -eu
keytrim=$1
command -v openssl >/dev/null || { echo "openssl not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
value=$(openssl spkac -key key.pem -challenge throwaway | sed 's/^SPKAC=//')
{
    printf 'CN=Test Request\r\nemailAddress=ca@example.org\r\nSPKAC='
    printf '%s\n' "$value" | fold -w 64 | sed 's/$/\r/'
} > request.txt

if openssl spkac -in request.txt -verify -noout 2>/dev/null; then
    echo "FAIL: openssl accepted the wrapped request"; exit 1
fi
head_before=$(head -c "$(grep -bo 'SPKAC=' request.txt | cut -d: -f1)" request.txt | od -c)

"$keytrim" request.txt > out.txt 2> err.txt || { echo "FAIL: keytrim exited $?"; exit 1; }
[ ! -s out.txt ] && [ ! -s err.txt ] || { echo "FAIL: keytrim printed something"; exit 1; }
openssl spkac -in request.txt -verify -noout
[ "$(tail -n 1 request.txt)" = "SPKAC=$value" ] || { echo "FAIL: value not on one line"; exit 1; }
[ "$(head -c "$(grep -bo 'SPKAC=' request.txt | cut -d: -f1)" request.txt | od -c)" = "$head_before" ] ||
    { echo "FAIL: the lines before the value changed"; exit 1; }
echo "openssl verifies the repaired request"
