#!/bin/bash
# examples/keytrim-original gives back, byte for byte, the request that a
# run stopped between its write and its cut kept in its journal, from the
# half-rewritten request or from what became of it since, whatever keytrim
# then does with the journal, and from either version of the journal's
# header; openssl verifies that original once keytrim has repaired it. A
# journal truncated or not a journal, and a request shorter than the head
# the journal leaves to it, are refused with status 1 and one line.
# Skipped (status 77) where openssl is missing.
# Usage: recipe.sh KEYTRIM INJECTOR SOURCE_DIR
set -eu
keytrim=$1
injector=$2
src=$3
recipe=$src/examples/keytrim-original
sample=$src/examples/request.txt
command -v openssl >/dev/null || { echo "openssl not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The injector where ld.so can take its path, which it splits at spaces
# and colons. The sanitizers' runtime wants to be loaded first; it works
# second too.
case $work in *[' :']*) echo "the scratch folder $work holds a space or a colon: skipped"; exit 77 ;; esac
cp "$injector" inject.so
injected() { # injected RULES ARGS...: keytrim, its calls failing as RULES say
    local rules=$1
    shift
    LD_PRELOAD=$work/inject.so KEYTRIM_INJECT=$rules \
        ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 "$keytrim" "$@"
}
no_attributes=getxattr:1:ENOTSUP,getxattr:2:ENOTSUP,setxattr:1:ENOTSUP,setxattr:2:ENOTSUP

# The sample with 70000 spaces after the value's first line: its record is
# too large for any attribute. The first byte the repair changes is the
# CR that ends that line.
line=$(grep -n '^SPKAC=' "$sample" | cut -d: -f1)
at=$(($(head -n "$line" "$sample" | wc -c) - 2))
{
    head -n "$line" "$sample"
    printf '%70000s' ''
    tail -n "+$((line + 1))" "$sample"
} > original

# The same journal with the other version's header: version 2 is
# "KTJRNL2\n" and the rewrite's id, version 3 "KTJRNL3\n", the id and six
# words of where it was made.
other_version() { # other_version JOURNAL COPY
    case $(head -c 8 "$1") in
    KTJRNL2) { printf 'KTJRNL3\n'; tail -c +9 "$1" | head -c 16; head -c 48 /dev/zero | tr '\0' '\7'; tail -c +25 "$1"; } ;;
    KTJRNL3) { printf 'KTJRNL2\n'; tail -c +9 "$1" | head -c 16; tail -c +73 "$1"; } ;;
    *) fail "$1 does not begin as a journal" ;;
    esac > "$2"
}

# The one journal in the folder DIR.
journal_in() { # journal_in DIR
    local found=() f
    for f in "$1"/.keytrim-undo.* "$1"/*.keytrim-undo*; do
        [ ! -e "$f" ] || found+=("$f")
    done
    [ ${#found[@]} = 1 ] || fail "$1 holds ${#found[@]} journals: ${found[*]}"
    echo "${found[0]}"
}

# A journal and its request: each case in a folder of its own, beside the
# folder o.
mkdir o
case_of() { # case_of NAME RULES: the request, its run stopped before its cut
    mkdir "$1"
    cp original "$1/request.txt"
    cd "$1"
    local status=0
    { injected "${2:+$2,}ftruncate:1:SIGKILL" request.txt 2> /dev/null; } 2> /dev/null || status=$?
    [ "$status" = 137 ] || fail "$1: the run was not stopped by SIGKILL: status $status"
    cmp -s request.txt ../original && fail "$1: the run wrote nothing before its cut"
    local journal
    journal=$(journal_in .)
    if [ -n "$2" ]; then
        [ "$journal" = "./.keytrim-undo.$(stat -c %i request.txt)" ] ||
            fail "$1: without attributes, the journal is $journal"
    fi
    cd ..
}

# Runs keytrim on the request of case NAME, as RULES say, and checks its
# status and message: a request it puts back is left alone, one it
# refuses is as the run found it.
keytrim_says() { # keytrim_says NAME RULES STATUS MESSAGE
    local status=0
    cp "$1/request.txt" before
    (cd "$1" && injected "$2" request.txt > ../out 2> ../err) || status=$?
    [ "$status" = "$3" ] && [ ! -s out ] && [ "$(cat err)" = "${4:+$keytrim: request.txt: }$4" ] ||
        fail "$1: keytrim exited $status, printing: $(cat out err)"
    [ "$3" = 0 ] || cmp -s before "$1/request.txt" || fail "$1: keytrim wrote the request it refused"
}

# The recipe on the journal of case NAME and on that journal in the other
# version, with its request as it is now: the original, and nothing else.
gives_original() { # gives_original NAME
    local kept journal
    kept=$(journal_in "$1")
    other_version "$kept" "$1.other"
    for journal in "$kept" "$1.other"; do
        "$recipe" "$journal" "$1/request.txt" > out 2> err ||
            fail "$1: the recipe on $journal exited $?: $(cat err)"
        [ ! -s err ] || fail "$1: the recipe on $journal printed: $(cat err)"
        cmp out original || fail "$1: the recipe on $journal did not give the original"
    done
    mkdir "$1.repaired"
    cp out "$1.repaired/request.txt"
    "$keytrim" "$1.repaired/request.txt" || fail "$1: keytrim on the original exited $?"
    openssl spkac -in "$1.repaired/request.txt" -verify -noout
}

no_longer_fits() {
    echo "the journal .keytrim-undo.$1 of an interrupted repair of this file no longer fits it; nothing written (examples/keytrim-original gets the original out of it)"
}
of_another() {
    echo "the journal .keytrim-undo.$1 was written for another file that this one may be a copy of; nothing written (examples/keytrim-original gets that file's original out of it)"
}

# A run that kept its journal beside the request and marked the request
# with it: the recipe before keytrim puts the request back itself.
case_of marked ""
gives_original marked
keytrim_says marked "" 0 ""

# Without attributes, the journal of an appended request no longer fits
# it: keytrim refuses, and the recipe gives the original.
case_of appended "$no_attributes"
ino=$(stat -c %i appended/request.txt)
printf 'emailAddress=ca@example.org\r\n' >> appended/request.txt
keytrim_says appended "$no_attributes" 2 "$(no_longer_fits "$ino")"
gives_original appended

# A run through a hard link in another folder, which could not know of the
# journal, writes nothing: the journal still holds the original.
case_of linked "$no_attributes"
ln linked/request.txt o/link.txt
status=0
injected "$no_attributes" o/link.txt 2> /dev/null || status=$?
[ "$status" = 31 ] || fail "keytrim through the hard link exited $status"
gives_original linked

# A request replaced under its name by a copy of it (as rsync and editors
# do) is another file: keytrim refuses it the journal, and the recipe
# gives the original from the copy.
case_of replaced "$no_attributes"
ino=$(stat -c %i replaced/request.txt)
cp replaced/request.txt replaced/copy.txt
mv replaced/copy.txt replaced/request.txt
keytrim_says replaced "$no_attributes" 2 "$(of_another "$ino")"
gives_original replaced

# The refusals: a journal of the appended case spoilt in turn, and a
# request too short. Each prints one line and nothing on standard output.
journal=$(journal_in appended)
size=$(wc -c < "$journal")
header=24
[ "$(head -c 8 "$journal")" = KTJRNL3 ] && header=72
old=$((size - header - 48 - 8))
head -c 1000 "$journal" > torn
head -c 50 "$journal" > stub
cat "$journal" > longer && printf x >> longer
{ head -c "$header" "$journal"; printf 'KTUNDO9\n'; tail -c "+$((header + 9))" "$journal"; } > foreign
{ head -c $((header + 47)) "$journal"; printf '\377'; tail -c "+$((header + 49))" "$journal"; } > huge
: > empty
head -c $((at - 1)) original > short
me='keytrim-original'
refuses() { # refuses STATUS MESSAGE ARGS...
    local want=$1 message=$2 status=0
    shift 2
    "$recipe" "$@" > out 2> err || status=$?
    [ "$status" = "$want" ] && [ ! -s out ] && [ "$(cat err)" = "$message" ] ||
        fail "the recipe on $* exited $status, printing: $(head -c 200 out) $(cat err)"
}
refuses 1 "$me: torn: truncated: 1000 bytes, too few for its record's $old old bytes" torn original
refuses 1 "$me: stub: truncated: 50 bytes" stub original
refuses 1 "$me: longer: $((size + 1)) bytes, more than its record's $old old bytes take" \
    longer original
refuses 1 "$me: foreign: no keytrim undo record after its header" foreign original
refuses 1 "$me: huge: its record's lengths are out of range" huge original
refuses 1 "$me: original: not a keytrim journal" original original
refuses 1 "$me: empty: not a keytrim journal" empty original
refuses 1 "$me: missing: not a readable file" missing original
refuses 1 "$me: short: $((at - 1)) bytes, shorter than the $at bytes before the repaired part" \
    "$journal" short
refuses 2 "usage: $me JOURNAL REQUEST > ORIGINAL" "$journal"
echo "the recipe gives the original request from its journal"
