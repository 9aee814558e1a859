#!/usr/bin/env bash
# Sets two builds of ours side by side in the program's own situation: each
# run a fresh process (first_run --child K) on a CPU set, with memory warmed
# just before it by bench/warm, the two builds in a shuffled order within each
# round. Prints, per option, CPU set and build, the median serial and parallel
# milliseconds with their ranges, and the parallel ratio of the second build
# over the first; a set of runs whose slowest is over twice its fastest is
# marked †, as bench/first_run marks it.
#
#   bash bench/compare_builds.sh BUILD_A BUILD_B [RUNS] [OPTIONS] [SETS] [SEED]
#
# BUILD_A, BUILD_B: release build directories (with bench/first_run); RUNS per
# build and row (default 11); OPTIONS such as "1 2 3"; SETS CPU lists for
# taskset such as "0-14 0-1"; SEED for the order (default: the time). Extra
# child arguments (e.g. --record) go in CHILD_ARGS_A / CHILD_ARGS_B.
set -euo pipefail
a=$1
b=$2
runs=${3:-11}
options=${4:-1 2 3}
sets=${5:-all 0-1}
seed=${6:-$(date +%s)}
warm=${WARM:-${b}/bench/warm}
echo "seed ${seed}; A ${a}; B ${b}; ${runs} runs each"
RANDOM=${seed}

all=$(taskset -pc $$ | sed 's/.*: //')
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) exit; m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.2f (%.2f-%.2f)%s", m, v[1], v[NR], (v[NR] > 2 * v[1] ? " †" : "")}'; }
mid() { sort -g | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

for option in ${options}; do
    for set in ${sets}; do
        cpus=${set}
        [ "${set}" = all ] && cpus=${all}
        : > "${work}/A"
        : > "${work}/B"
        for ((round = 0; round < runs; ++round)); do
            order="A B"
            ((RANDOM % 2)) && order="B A"
            for which in ${order}; do
                dir=${a}
                extra=${CHILD_ARGS_A:-}
                if [ "${which}" = B ]; then
                    dir=${b}
                    extra=${CHILD_ARGS_B:-}
                fi
                taskset -c "${cpus}" "${warm}" > /dev/null
                # shellcheck disable=SC2086
                taskset -c "${cpus}" "${dir}/bench/first_run" --child "${option}" ${extra} >> "${work}/${which}"
            done
        done
        for which in A B; do
            printf 'option %s  CPUs %-6s %s  serial %s  parallel %s  cores %s\n' "${option}" "${set}" \
                "${which}" "$(cut -d' ' -f1 "${work}/${which}" | median)" \
                "$(cut -d' ' -f2 "${work}/${which}" | median)" "$(cut -d' ' -f3 "${work}/${which}" | mid)"
        done
        ratio=$(awk -v x="$(cut -d' ' -f2 "${work}/B" | mid)" -v y="$(cut -d' ' -f2 "${work}/A" | mid)" \
            'BEGIN {printf "%.3f", x / y}')
        echo "option ${option}  CPUs ${set}  parallel B/A ${ratio}"
    done
done
