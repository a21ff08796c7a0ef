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

# joined NAME BEFORE FIRST: examples/keytrim-check, before the repair,
# gives status 1 and FIRST as its first line for the request BEFORE; with
# FIRST "", status 0 and nothing at all.
joined() {
    printf '%s' "$2" > request.txt
    local status=0
    sh "$src/examples/keytrim-check" request.txt > found.txt 2>&1 || status=$?
    if [ -z "$3" ]; then
        [ "$status" -eq 0 ] && [ ! -s found.txt ] ||
            { echo "FAIL: $1: the check of a clean request gave $status:"; cat found.txt; exit 1; }
    elif [ "$status" -ne 1 ] || [ "$(head -n 1 found.txt)" != "$3" ]; then
        echo "FAIL: $1: the check gave $status:"; cat found.txt; exit 1
    fi
}

# check NAME BEFORE AFTER ERROR: the request BEFORE comes out as AFTER, and
# the first line openssl prints on checking it is ERROR; keytrim-check
# finds it before the repair.
check() {
    printf '%s' "$2" > request.txt
    sh "$src/examples/keytrim-check" request.txt > found.txt &&
        { echo "FAIL: $1: keytrim-check found nothing"; exit 1; }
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
# What openssl's check cannot see: an entry after the value is joined into
# it, and the request still verifies; a second entry; keytrim-check finds
# each, and passes requests whose value alone follows the marker.
printf 'CN=Test Request\nSPKAC=%s\nCN=Alice\n' "$value" > request.txt
"$keytrim" request.txt
openssl spkac -in request.txt -verify -noout 2>/dev/null ||
    { echo "FAIL: a joined CN line no longer verifies: this check is moot"; exit 1; }
joined "an entry after the value" "SPKAC=$value
CN=Alice
" "request.txt:2: joined into the value: CN=Alice"
joined "two SPKAC entries" "SPKAC=${value:0:64}
SPKAC=$value
" "request.txt:2: joined into the value: SPKAC=${value:0:34}..."
joined "a comment after the value" "SPKAC=$value
# checked
" "request.txt:2: joined into the value: # checked"
joined "base64 after the padding" "SPKAC=${value:0:60}==
AAAA
" "request.txt:2: base64 after the value's padding: AAAA"
joined "a comment with the spaced marker" "# the SPKAC = value below
SPKAC=$value
" "request.txt:1: the marker does not begin its line; keytrim takes it, and all that follows, for the value"
joined "a spaced marker and a line break, with CR LF" "SPKAC =$(printf '\r')
$value
" "request.txt:1: the line break after \"SPKAC =\" stays, and the value is joined on the line below it"
joined "no marker" "CN=Test Request
" "request.txt: no SPKAC entry: keytrim refuses it"
joined "the sample" "$(cat "$src/examples/request.txt")
" ""
wrapped=$(printf '%s' "$value" | fold -w 64 | sed 's/$/\r/')
joined "the value wrapped at 64 with CR LF" "CN=Test Request
SPKAC=$wrapped
" ""
joined "the spaced marker, its value on its line, wrapped" "CN=Test Request
SPKAC = $wrapped

" ""
joined "the value unbroken" "SPKAC=$value
" ""
echo "each caveat comes out as the manual shows it, and keytrim-check finds it"
