#!/bin/bash
# The manual's CAVEATS, run as written: each request of an unusual form,
# with the sample's value, comes out as the manual shows it, with status
# 0, and openssl's check fails with the error the manual gives. Skipped
# (status 77) where openssl is missing.
# Usage: caveats.sh KEYTRIM SOURCE_DIR
set -eu
keytrim=$1
src=$2
command -v openssl >/dev/null || { echo "openssl not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
value=$(sed -n '/^SPKAC=/,$p' "$src/examples/request.txt" | tr -d ' \r\n\t' | sed 's/^SPKAC=//')

# check NAME BEFORE AFTER ERROR: the request BEFORE comes out as AFTER, and
# the first line openssl prints on checking it is ERROR.
check() {
    printf '%s' "$2" > request.txt
    "$keytrim" request.txt
    if ! cmp -s request.txt <(printf '%s' "$3"); then
        echo "FAIL: $1: came out as:"; cat -A request.txt; exit 1
    fi
    if openssl spkac -in request.txt -verify -noout 2> err.txt; then
        echo "FAIL: $1: the check passed"; exit 1
    fi
    if [ "$(head -n 1 err.txt)" != "$4" ]; then
        echo "FAIL: $1: the check said:"; cat err.txt; exit 1
    fi
}

check "a comment with the spaced marker" \
    "CN=Test Request
# paste the SPKAC = value below
SPKAC=$value
" "CN=Test Request
# paste the SPKAC = valuebelowSPKAC=$value
" "Can't find SPKAC called \"SPKAC\""

check "an entry after the value" \
    "CN=Test Request
SPKAC=$value
emailAddress=ca@example.org
" "CN=Test Request
SPKAC=${value}emailAddress=ca@example.org
" "Error loading SPKAC"

check "a spaced marker and a line break" \
    "CN=Test Request
SPKAC =
$value
" "CN=Test Request
SPKAC =
$value
" "spkac: Error on line 3 of config file \"request.txt\""
echo "each caveat comes out as the manual shows it"
