#!/usr/bin/env bash
# The steady state in paired rounds: ours and the peer settings given, each a
# fresh child after the warm program, every round in a shuffled order, all
# children on the same CPUs. Each child runs RUNS serial runs, then RUNS
# parallel runs on each thread count. Sum it up with
# `python3 bench/steady_rounds_summary.py OUT skipfirst`.
#
#   bash bench/steady_paired.sh OPTION N COUNTS RUNS ROUNDS SEED CPUS PEER...
#       OPTION 1, 2 or 3; N option 1's number (0 for the others); COUNTS
#       thread counts, e.g. 1,2,4,8,15; CPUS a taskset list; each PEER
#       "NAME|ENVIRONMENT|PROGRAM SETTING", e.g.
#       "OpenMP O2 guided,16 +huge|GLIBC_TUNABLES=glibc.malloc.hugetlb=1|openmp_O2 guided,16"
set -euo pipefail
cd "$(dirname "$0")/../build/release/bench"
option=$1 n=$2 counts=$3 runs=$4 rounds=$5 seed=$6 cpus=$7
shift 7
variants=("ours||demos_bench --steady ${option} ${n} ${runs} ${counts}")
for peer in "$@"; do
    IFS='|' read -r name environment command <<< "${peer}"
    read -r program setting <<< "${command}"
    variants+=("${name}|${environment}|${program} --steady ${option} ${n} ${runs} ${counts} ${setting}")
done
echo "option ${option}, N ${n}, counts ${counts}, ${runs} runs, ${rounds} rounds, seed ${seed}, CPUs ${cpus}; $(uptime)"
RANDOM=${seed}
for round in $(seq "${rounds}"); do
    order=$(for i in "${!variants[@]}"; do echo "${RANDOM} ${i}"; done | sort -n | cut -d' ' -f2)
    for i in ${order}; do
        IFS='|' read -r name environment command <<< "${variants[$i]}"
        taskset -c "${cpus}" ./warm > /dev/null
        # shellcheck disable=SC2086
        env ${environment} taskset -c "${cpus}" ./${command} |
            sed "s/^/option ${option}|round ${round}|${name}|/"
    done
    echo "# end of round ${round}: $(uptime)"
done
uptime
