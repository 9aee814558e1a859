#!/usr/bin/env bash
# Option 1's steady state three ways, run by run: ours with the
# demonstration's body (both lookups at every multiple), ours with a body of
# 8192-index blocks (`steady_probe ... blocks`: one lookup of each per block),
# and OpenMP's dynamic schedule of 8192 on jemalloc with the program's
# settings; each a fresh process after the warm program on CPUs 0 to t-1, the
# three of a round in a shuffled order. Lines: N|threads|round|variant|the
# probe's line (run, ms, faults, user and system ms, switches, lists).
#   bash bench/option1_blocks.sh [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
b=build/release/bench
seed=${1:-${RANDOM}}
jemalloc="MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
echo "option 1, three bodies, seed ${seed}; $(uptime)"
RANDOM=${seed}
for row in "100000000 1 12 3" "100000000 2 12 3" "100000000 4 12 3" "100000000 8 12 3" \
    "100000000 15 12 3" "1000000000 2 4 2" "1000000000 15 4 2"; do
    read -r n t runs rounds <<< "${row}"
    cpus=0-$((t - 1))
    echo "=== N=${n} threads=${t}"
    for round in $(seq "${rounds}"); do
        for v in $(printf '%s\n' ours blocks openmp | while read -r x; do echo "${RANDOM} ${x}"; done |
            sort -n | cut -d' ' -f2); do
            taskset -c "${cpus}" "${b}/warm" > /dev/null
            case ${v} in
                ours) taskset -c "${cpus}" "${b}/steady_probe" "${n}" "${t}" "${runs}" |
                    sed "s/^/${n}|${t}|${round}|ours, an index a call|/" ;;
                blocks) taskset -c "${cpus}" "${b}/steady_probe" "${n}" "${t}" "${runs}" blocks |
                    sed "s/^/${n}|${t}|${round}|ours, 8192 indices a call|/" ;;
                openmp) env LD_PRELOAD=libjemalloc.so.2 "${jemalloc}" taskset -c "${cpus}" \
                    "${b}/openmp_O3" --probe "${n}" "${t}" "${runs}" dynamic,8192 |
                    sed "s/^/${n}|${t}|${round}|OpenMP O3 dynamic,8192 +jemalloc|/" ;;
            esac
        done
    done
done
uptime
