#!/usr/bin/env bash
# What recording costs the timed runs: the times a demonstration prints, run
# plain, with --trace and with --report, each run a fresh process after
# bench/warm has touched and freed memory on the same CPUs, the three modes of
# each round in an order shuffled from a printed seed, and each mode's
# medians with their range. --report must cost the
# timed runs what --trace costs: both record the same, and the page is built
# after the run; its CPU clock readings fall outside the printed times. The
# last column is the whole process's wall time, where building the page shows.
#
#   bash bench/report-cost.sh [--runs N] [--seed N] [--program P] [-- PROGRAM ARGS]
#
# Defaults: 15 rounds, build/release/parallel-demo, --option 1 --number 1000000000.
# A quiet machine is needed for figures worth quoting.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=15
seed=$(date +%s)
program=build/release/parallel-demo
args=(--option 1 --number 1000000000)
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --) shift; args=("$@"); break ;;
    *) echo "usage: $0 [--runs N] [--seed N] [--program P] [-- PROGRAM ARGS]" >&2; exit 2 ;;
    esac
done
warm=build/release/bench/warm
if [ ! -x "${program}" ] || [ ! -x "${warm}" ]; then
    cmake --preset release > /dev/null
    cmake --build --preset release --target parallel-demo warm > /dev/null
fi
echo "seed ${seed}"
RANDOM=${seed}

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
modes=(plain trace report)
for ((round = 0; round < runs; ++round)); do
    order=(plain trace report)
    for ((k = 2; k > 0; --k)); do  # a shuffle of the round's three modes
        j=$((RANDOM % (k + 1)))
        swap=${order[k]}
        order[k]=${order[j]}
        order[j]=${swap}
    done
    for mode in "${order[@]}"; do
        extra=()
        [ "${mode}" = trace ] && extra=(--trace "${work}/run.json")
        [ "${mode}" = report ] && extra=(--report "${work}/run.html")
        "${warm}" > /dev/null
        start=$(date +%s%N)
        "${program}" "${args[@]}" "${extra[@]}" > "${work}/out"
        end=$(date +%s%N)
        # The printed "took 12ms" or "took :12ms": the serial run's, then the parallel run's.
        times=$(grep -o 'took :\?[0-9]*ms' "${work}/out" | grep -o '[0-9]*' | tr '\n' ' ')
        echo "${mode} ${times}$(((end - start) / 1000000))" >> "${work}/times"
    done
done

echo "${runs} rounds of: ${program} ${args[*]}"
printf '%-8s %24s %24s %24s\n' mode "serial ms" "parallel ms" "process ms"
for mode in "${modes[@]}"; do
    for column in 2 3 4; do
        grep "^${mode} " "${work}/times" | awk -v c="${column}" '{ print $c }' | sort -n |
            awk '{ v[NR] = $1 } END { printf "%.0f (%s-%s)\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
    done | paste -sd' ' | awk -v m="${mode}" '{ printf "%-8s %24s %24s %24s\n", m,
        $1 " " $2, $3 " " $4, $5 " " $6 }'
done
