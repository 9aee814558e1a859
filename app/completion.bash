# bash completion for parallel-demo: its options as its --help lists them,
# the demonstrations after --option, and file names after --trace and --report.
_parallel_demo() {
    local cur prev words cword split
    _init_completion -s || return

    case ${prev} in
        --option)
            mapfile -t COMPREPLY < <(compgen -W '1 2 3' -- "${cur}")
            return
            ;;
        --trace | --report)
            _filedir
            return
            ;;
        --threads | --number | --grain)
            return  # a number of the user's own
            ;;
    esac
    ${split} && return

    mapfile -t COMPREPLY < <(compgen -W '$(_parse_help "$1")' -- "${cur}")
}
complete -F _parallel_demo parallel-demo
