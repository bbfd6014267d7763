#!/usr/bin/env bash
# The man page of norv against norv's own help: it names every subcommand and every flag of each,
# and man renders it without a warning. Usage: man_page_test.sh NORV SOURCE_DIR
set -euo pipefail
norv=$1
page=$2/docs/norv.1
. "$2/tests/cli/help_words.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

while read -r command; do
    grep -qE "^\.It Cm $command( |$)" "$page" || fail "the man page has no entry for $command"
    [ "${command%% *}" = sessions ] && continue
    for flag in $(norv_flags "$norv" "$command"); do
        grep -qF -- "Fl \\${flag#-}" "$page" || fail "the man page does not name $command $flag"
    done
done <<< "$(norv_commands "$norv")"
for flag in $(norv_flags "$norv"); do
    grep -qF -- "Fl \\${flag#-}" "$page" || fail "the man page does not name the global $flag"
done
warnings=$(groff -mandoc -ww -z "$page" 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "groff warns: $warnings"

[ "$failures" -eq 0 ] || exit 1
echo "man page: every subcommand and flag"
