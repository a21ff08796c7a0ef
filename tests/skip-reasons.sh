#!/bin/bash
# Lists each skipped test of the last ctest run with its reason. ctest
# itself prints only "Skipped", while the reason is in the test's output:
# for a GoogleTest test, the lines that GTEST_SKIP() printed; for a script
# that exits 77, all that it printed. Run by ctest once the tests are over
# (CTEST_CUSTOM_POST_TEST), from the JUnit report that the test presets
# keep; says nothing when there is no report or no skipped test, and never
# changes the run's status.
# Usage: skip-reasons.sh JUNIT_XML
set -u
report=$1
[ -r "$report" ] || exit 0

# The replacements are quoted, as bash 5.2 takes an unquoted & in one for
# the matched text.
unescape() {
    local s=${1//&lt;/"<"}
    s=${s//&gt;/">"}
    s=${s//&quot;/'"'}
    s=${s//&apos;/"'"}
    printf '%s' "${s//&amp;/"&"}"
}

# Prints the reason from one test's output: what follows GoogleTest's
# "FILE:LINE: Skipped" up to its "[  SKIPPED ]" line, else the whole output.
reason() {
    local line in_skip=0 from_gtest=0 lines=()
    while IFS= read -r line; do
        if [[ $line == *": Skipped" ]]; then
            from_gtest=1 in_skip=1 lines=()
        elif [[ $line == "[  SKIPPED ]"* ]]; then
            in_skip=0
        elif [[ $in_skip == 1 || $from_gtest == 0 ]] && [ -n "$line" ]; then
            lines+=("$line")
        fi
    done <<<"$1"
    [ ${#lines[@]} -gt 0 ] || lines=("(no reason printed)")
    printf '\t    %s\n' "${lines[@]}"
}

name='' skipped=0 in_out=0 out='' listed=0
while IFS= read -r line; do
    if [[ $line =~ \<testcase\ name=\"([^\"]*)\" ]]; then
        name=$(unescape "${BASH_REMATCH[1]}") skipped=0 out=''
    elif [[ $line =~ \<skipped\ message=\"(SKIP_REGULAR_EXPRESSION_MATCHED|SKIP_RETURN_CODE=) ]]; then
        skipped=1
    elif [[ $line == *"</testcase>"* ]]; then
        if [ "$skipped" = 1 ]; then
            [ "$listed" = 1 ] || printf '\nThe following tests were skipped, and why:\n'
            listed=1
            printf '\t%s\n' "$name"
            reason "$(unescape "$out")"
        fi
        name=''
    fi
    # The output may begin on the line of <system-out> and end on that of
    # </system-out>.
    if [[ $in_out == 0 && $line == *"<system-out>"* ]]; then
        in_out=1 line=${line#*<system-out>}
    fi
    if [ "$in_out" = 1 ]; then
        if [[ $line == *"</system-out>"* ]]; then
            in_out=0 line=${line%%</system-out>*}
            [ -z "$line" ] || out+=$line$'\n'
        else
            out+=$line$'\n'
        fi
    fi
done <"$report"
exit 0
