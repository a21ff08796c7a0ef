#!/bin/bash
# The README's worked example, step by step: the signing tool rejects the
# sample request, keytrim repairs it, openssl verifies it and a throwaway
# test authority signs it. Skipped (status 77) where openssl is missing.
# Usage: walkthrough.sh KEYTRIM SOURCE_DIR
set -eu
keytrim=$1
src=$2
command -v openssl >/dev/null || { echo "openssl not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$src/examples/request.txt" "$src/examples/ca.cnf" .

# The test authority.
mkdir ca && touch ca/index.txt && echo 01 > ca/serial
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca/key.pem -out ca/cert.pem \
    -subj "/CN=Test CA" -days 30 2>/dev/null

if openssl ca -config ca.cnf -batch -spkac request.txt -out cert.pem 2> rejected.txt; then
    echo "FAIL: the authority signed the broken request"; exit 1
fi
grep -q "error on line 5 of request.txt" rejected.txt

sh "$src/examples/keytrim-check" request.txt > found.txt
[ ! -s found.txt ] || { echo "FAIL: keytrim-check found something in the sample"; exit 1; }
"$keytrim" request.txt
openssl spkac -in request.txt -verify -noout
openssl ca -config ca.cnf -batch -spkac request.txt -out cert.pem 2>/dev/null
openssl x509 -in cert.pem -noout -subject | grep -q "CN = Test Request"
echo "the authority signed the repaired request"
