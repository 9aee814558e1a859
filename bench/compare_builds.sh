#!/usr/bin/env bash
# Sets two builds of ours side by side in the program's own situation: each
# run a fresh process (first_run --child K) on a CPU set, with memory warmed
# just before it by bench/warm, the two builds in a shuffled order within each
# round. Prints, per option, CPU set and build, the median serial and parallel
# milliseconds with their ranges, and the parallel ratio of the second build
# over the first (of all runs' medians, and of the fast modes' where runs fall
# into two); a set of runs whose slowest is over twice its fastest is shown
# as its fast and slow runs apart and marked †, as bench/first_run does.
#
#   bash bench/compare_builds.sh BUILD_A BUILD_B [RUNS] [OPTIONS] [SETS] [SEED]
#
# BUILD_A, BUILD_B: release build directories (with bench/first_run); RUNS per
# build and row (default 11); OPTIONS such as "1 2 3"; SETS CPU lists for
# taskset such as "0-14 0-1"; SEED for the order (default: the time). Extra
# child arguments (e.g. --record) go in CHILD_ARGS_A / CHILD_ARGS_B. With
# PROGRAM=1 each run is the program itself (parallel-demo --option K, option 1
# at N = 1e9), timed by the milliseconds it prints, as a user sees them; its
# cores column is then left empty.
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

# The median with its range; runs whose slowest is over twice their fastest
# fall into two modes, split at the widest ratio between neighbours and shown
# apart with their counts, marked †.
median() {
    sort -g | awk '
        function show(from, to,    n, m) {
            n = to - from + 1
            m = n % 2 ? v[from + (n - 1) / 2] : (v[from + n / 2 - 1] + v[from + n / 2]) / 2
            return sprintf("%.2f (%.2f-%.2f)", m, v[from], v[to])
        }
        { v[NR] = $1 }
        END {
            if (NR == 0) exit
            if (v[NR] <= 2 * v[1]) { printf "%s", show(1, NR); exit }
            cut = 1
            for (i = 1; i < NR; ++i) if (v[i + 1] / v[i] > v[cut + 1] / v[cut]) cut = i
            printf "fast %d: %s, slow %d: %s †", cut, show(1, cut), NR - cut, show(cut + 1, NR)
        }'
}
mid() { sort -g | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# The median of the fast mode when the runs fall into two, else of all.
fast_mid() {
    sort -g | awk '
        { v[NR] = $1 }
        END {
            n = NR
            if (v[NR] > 2 * v[1]) {
                n = 1
                for (i = 1; i < NR; ++i) if (v[i + 1] / v[i] > v[n + 1] / v[n]) n = i
            }
            print n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }'
}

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
                if [ "${PROGRAM:-0}" = 1 ]; then
                    number=()
                    [ "${option}" = 1 ] && number=(--number 1000000000)
                    # shellcheck disable=SC2086
                    taskset -c "${cpus}" "${dir}/parallel-demo" --option "${option}" "${number[@]}" ${extra} |
                        grep -o 'took :\?[0-9]*ms' | grep -o '[0-9]*' | paste -sd' ' |
                        awk '{ print $1, $2, 0 }' >> "${work}/${which}"
                else
                    # shellcheck disable=SC2086
                    taskset -c "${cpus}" "${dir}/bench/first_run" --child "${option}" ${extra} >> "${work}/${which}"
                fi
            done
        done
        for which in A B; do
            printf 'option %s  CPUs %-6s %s  serial %s  parallel %s  cores %s\n' "${option}" "${set}" \
                "${which}" "$(cut -d' ' -f1 "${work}/${which}" | median)" \
                "$(cut -d' ' -f2 "${work}/${which}" | median)" "$(cut -d' ' -f3 "${work}/${which}" | mid)"
        done
        ratio=$(awk -v x="$(cut -d' ' -f2 "${work}/B" | mid)" -v y="$(cut -d' ' -f2 "${work}/A" | mid)" \
            'BEGIN {printf "%.3f", x / y}')
        fast=$(awk -v x="$(cut -d' ' -f2 "${work}/B" | fast_mid)" \
            -v y="$(cut -d' ' -f2 "${work}/A" | fast_mid)" 'BEGIN {printf "%.3f", x / y}')
        echo "option ${option}  CPUs ${set}  parallel B/A ${ratio}, fast modes ${fast}"
    done
done
