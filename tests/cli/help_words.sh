# Sourced by the completion and man page tests: the words norv's own help names.
# norv_commands NORV: the subcommands (sessions' as "sessions list" ...); norv_flags NORV COMMAND...:
# the long flags of that command, --help left out.
norv_commands() {
    local norv=$1 command
    for command in $("$norv" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }'); do
        echo "$command"
        if [ "$command" = sessions ]; then
            "$norv" sessions --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print "sessions " $1 }'
        fi
    done
}
norv_flags() {
    local norv=$1
    shift
    "$norv" "$@" --help | grep -oE '^ +(-h,)?--[a-z-]+' | sed 's/^ *-h,//; s/^ *//' | grep -vx -- '--help'
}
