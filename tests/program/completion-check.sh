#!/usr/bin/env bash
# The program's bash completion, as bash runs it on a Tab: every option of
# --help, --option's three demonstrations, file names after --trace and
# --report (also written --trace=), nothing after a number's option.
#
#   bash tests/program/completion-check.sh PROGRAM COMPLETION
#
# Exits 77, ctest's skip, where bash-completion is not installed.
set -uo pipefail
program=$(realpath "$1")
completion=$(realpath "$2")
helpers=/usr/share/bash-completion/bash_completion
if [ ! -f "${helpers}" ]; then
    echo "completion-check: no bash-completion (Debian: bash-completion); skipped"
    exit 77
fi
# shellcheck source=/dev/null
source "${helpers}"
# shellcheck source=/dev/null
source "${completion}"

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
cd "${work}" || exit 1
touch run.json run.html other.txt
mkdir traces

# As an interactive bash has it, so that --trace=x is one word again.
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

# What a Tab after the words offers, one a line, sorted: the words as
# readline splits them (--trace=x is three words), the last the one typed.
offered() {
    COMP_WORDS=("${program}" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE=${COMP_LINE// = /=}  # as typed: "--trace=x"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _parallel_demo "${program}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# The long options at the start of --help's lines, read apart from the completion.
options=$("${program}" --help | grep -oE '^  (-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort)

failed=0
expect() {
    local what=$1 expected=$2 got
    shift 2
    got=$(offered "$@")
    if [ "${got}" != "${expected}" ]; then
        echo "completion-check: ${what}: expected [${expected//$'\n'/ }], got [${got//$'\n'/ }]"
        failed=1
    fi
}

[ "$(wc -l <<< "${options}")" -ge 9 ] || { echo "completion-check: --help lists too few options"; exit 1; }
expect "the options" "${options}" ""
expect "the options after others" "${options}" --option 2 ""
expect "one option's beginning" "--option" --op
expect "--option's values" $'1\n2\n3' --option ""
expect "--option's values, begun" "2" --option 2
expect "files after --trace" $'other.txt\nrun.html\nrun.json\ntraces' --trace ""
expect "files after --report, begun" $'run.html\nrun.json' --option 1 --report r
expect "files after --trace=" $'run.html\nrun.json' --trace = ru
expect "nothing after --threads" "" --threads ""
expect "nothing after --number" "" --option 1 --number ""

if [ "${failed}" -ne 0 ]; then exit 1; fi
echo "completion-check: every case passed"
