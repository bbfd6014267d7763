# bash completion for norv: its subcommands, the flags of each, and the values some flags take.

_norv() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local global="--socket --timeout --json --table --version --help"
    local commands="list get upsert delete stats report sessions import export ping status watch changes conflicts backup restore call"
    local filters="--from --to --search --category --account --limit --offset"
    local methods="ping list get upsert delete stats sessions.list sessions.get sessions.upsert sessions.delete
        mirror.status mirror.conflicts changes changes.subscribe changes.unsubscribe report backup"

    # The subcommand (and the sessions subcommand) given so far; a global option's value is no word.
    local command="" sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --socket | --timeout) ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${COMP_WORDS[i]}
                elif [[ $command == sessions && -z $sub ]]; then
                    sub=${COMP_WORDS[i]}
                fi
                ;;
        esac
    done

    case $prev in
        --socket)
            compopt -o filenames
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format)
            case $command in
                import) COMPREPLY=($(compgen -W "csv json qif ofx camt" -- "$cur")) ;;
                export) COMPREPLY=($(compgen -W "csv ndjson" -- "$cur")) ;;
            esac
            return
            ;;
        --by)
            COMPREPLY=($(compgen -W "month category account month,category month,account category,account" -- "$cur"))
            return
            ;;
        --timeout | --from | --to | --search | --category | --account | --limit | --offset | --since | --map | \
            --date-format | --delimiter)
            return
            ;;
    esac

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
        return
    fi
    if [[ $command == sessions && -z $sub ]]; then
        COMPREPLY=($(compgen -W "list get upsert delete --help" -- "$cur"))
        return
    fi

    local flags="--help"
    case $command in
        list) flags+=" $filters" ;;
        export) flags+=" --format $filters" ;;
        report) flags+=" --by --from --to --csv" ;;
        import) flags+=" --format --map --date-format --delimiter --account --decimal-comma --decimal-point --skip-bad-rows --dry-run" ;;
        watch) flags+=" --changes --since" ;;
        changes) flags+=" --since --limit" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        return
    fi
    case $command/$sub in
        import/ | upsert/ | backup/ | restore/ | sessions/upsert)
            compopt -o filenames
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        call/)
            [[ $prev == call ]] && COMPREPLY=($(compgen -W "$methods" -- "$cur"))
            ;;
    esac
}

complete -F _norv norv
