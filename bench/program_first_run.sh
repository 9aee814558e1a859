#!/usr/bin/env bash
# Option 1's first run as the program itself runs it: a fresh
# `parallel-demo --option 1 --number 1000000000` per run (its two "Which
# took" lines: the serial run, then the first parallel run, in ms), beside
# the first_run child of ours and the peers' settings given, each process
# after the warm program (or, with MEMORY=cold:S, after a wait of S seconds),
# every round in a shuffled order, all on the same CPUs. Also the process's
# page faults and user and system seconds.
#
#   bash bench/program_first_run.sh CPUS ROUNDS SEED
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=$1 rounds=$2 seed=$3
bench=build/release/bench
memory=${MEMORY:-warm}
jemalloc="LD_PRELOAD=libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
variants=(
    "ours, the program||program"
    "ours, first_run's child||${bench}/first_run --child 1"
    "OpenMP O3 dynamic,65536 +jemalloc|${jemalloc}|${bench}/openmp_O3 --first-run 1 dynamic,65536"
    "OpenMP O3 dynamic,8192 +bind +jemalloc|OMP_PROC_BIND=close ${jemalloc}|${bench}/openmp_O3 --first-run 1 dynamic,8192"
    "oneTBB O3 auto +jemalloc|${jemalloc}|${bench}/tbb_O3 --first-run 1 auto"
    "oneTBB O3 static +jemalloc|${jemalloc}|${bench}/tbb_O3 --first-run 1 static")
echo "CPUs ${cpus}, N = 1e9, ${rounds} rounds, seed ${seed}, memory ${memory}; $(uptime)"
out=$(mktemp)
usage=$(mktemp)
RANDOM=${seed}
for round in $(seq "${rounds}"); do
    order=$(for i in "${!variants[@]}"; do echo "${RANDOM} ${i}"; done | sort -n | cut -d' ' -f2)
    for i in ${order}; do
        IFS='|' read -r name environment command <<< "${variants[$i]}"
        if [ "${memory}" = warm ]; then
            taskset -c "${cpus}" "${bench}/warm" > /dev/null
        else
            sleep "${memory#cold:}"
        fi
        if [ "${command}" = program ]; then
            said=$(taskset -c "${cpus}" /usr/bin/time -o "${usage}" -f '%R %U %S' \
                build/release/parallel-demo --option 1 --number 1000000000 |
                tr -d '\r' | sed -n 's/^Which took \([0-9]*\)ms\.$/\1/p' | tr '\n' ' ')
        else
            # shellcheck disable=SC2086
            said=$(env ${environment} taskset -c "${cpus}" /usr/bin/time -o "${usage}" \
                -f '%R %U %S' ${command} | cut -d' ' -f1,2)
        fi
        echo "${round}|${name}|${said} $(cat "${usage}")" | tee -a "${out}"
    done
done
uptime
echo
python3 - "${out}" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    _, name, rest = line.rstrip('\n').split('|')
    rows.setdefault(name, []).append([float(x) for x in rest.split()])
def cell(values):
    low, high = min(values), max(values)
    mark = ' †' if high > 2 * low else ''
    return '%.1f (%.1f-%.1f)%s' % (statistics.median(values), low, high, mark)
print('| variant | runs | serial ms | parallel ms | faults | user s | sys s |')
print('|---|---|---|---|---|---|---|')
for name, values in rows.items():
    print('| %s | %d | ' % (name, len(values)) +
          ' | '.join(cell([v[i] for v in values]) for i in range(5)) + ' |')
PY
rm -f "${out}" "${usage}"
