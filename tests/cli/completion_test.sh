#!/usr/bin/env bash
# The shell completions of norv against norv's own help: bash completes every subcommand and every
# flag of each (asked as bash asks, and typed at a real prompt in tmux); zsh's function reads and
# names the same words. Usage: completion_test.sh NORV SOURCE_DIR
set -euo pipefail
norv=$1
source_dir=$2
bash_completion=$source_dir/packaging/completions/norv.bash
zsh_completion=$source_dir/packaging/completions/_norv
. "$source_dir/tests/cli/help_words.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What bash offers for the words typed so far (the last one is the word being completed).
offered() {
    bash --norc --noprofile -c '
        . "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
        _norv norv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$bash_completion" "$@"
}

commands=$(norv_commands "$norv")
[ -n "$commands" ] || fail "norv --help names no subcommand"
first_words=$(offered norv "")
while read -r command; do
    case $command in
        sessions\ *)
            echo "$(offered norv sessions "")" | grep -qx "${command#sessions }" || fail "norv sessions <TAB> lacks ${command#sessions }"
            continue
            ;;
    esac
    echo "$first_words" | grep -qx "$command" || fail "norv <TAB> lacks $command"
    offered_flags=$(offered norv "$command" --)
    for flag in $(norv_flags "$norv" "$command"); do
        echo "$offered_flags" | grep -qx -- "$flag" || fail "norv $command --<TAB> lacks $flag"
    done
done <<< "$commands"
for flag in $(norv_flags "$norv"); do
    echo "$first_words" | grep -qx -- "$flag" || fail "norv <TAB> lacks the global $flag"
done
echo "$(offered norv import data.csv --format "")" | grep -qx camt || fail "norv import --format <TAB> lacks camt"
echo "$(offered norv --socket /tmp/s l)" | grep -qx list || fail "a global option's value was taken for the subcommand"

# At a real prompt: two tabs after "norv " list the subcommands.
if command -v tmux >/dev/null; then
    session=norv-completion-$$
    screen=$(mktemp)
    trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -f "$screen"' EXIT
    tmux new-session -d -s "$session" -x 200 -y 50 "env -i PATH=$(dirname "$norv"):/usr/bin:/bin TERM=xterm HOME=/nonexistent PS1='prompt> ' bash --norc --noprofile"
    tmux send-keys -t "$session" ". '$bash_completion'" Enter
    tmux send-keys -t "$session" 'norv ' Tab Tab
    for attempt in $(seq 50); do
        tmux capture-pane -p -t "$session" > "$screen"
        grep -q conflicts "$screen" && break
        sleep 0.1
    done
    for command in import sessions report conflicts; do
        grep -qw "$command" "$screen" || fail "two tabs after 'norv ' in tmux do not show $command: $(cat "$screen")"
    done
else
    fail "tmux not found"
fi

if command -v zsh >/dev/null; then
    zsh -n "$zsh_completion" || fail "_norv does not read in zsh"
else
    fail "zsh not found"
fi
while read -r command; do
    grep -q "${command#sessions }:" "$zsh_completion" || fail "_norv lacks $command"
    [ "${command%% *}" = sessions ] && continue
    for flag in $(norv_flags "$norv" "$command"); do
        grep -q -- "$flag\[" "$zsh_completion" || fail "_norv lacks $command $flag"
    done
done <<< "$commands"

[ "$failures" -eq 0 ] || exit 1
echo "completions: every subcommand and flag"
