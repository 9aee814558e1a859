#!/usr/bin/env bash
# Option 1 under several memory settings, run by run: ours with the program's
# jemalloc settings and with others given by MALLOC_CONF at run time, beside
# the peers' fastest settings. Each variant a fresh process after the warm
# program, the variants of a round in a shuffled order.
#
#   bash bench/option1_memory.sh steady [CPUS] [THREADS] [N] [RUNS] [ROUNDS] [SEED]
#       each process runs option 1 RUNS times on THREADS threads (default
#       CPUs 0-6, 7 threads, N = 1e8, 12 runs, 3 rounds) and prints a line per
#       run: its time, page faults, user and system ms, context switches and
#       the lists' lengths. The summary leaves out each process's first run.
#   bash bench/option1_memory.sh first [CPUS] [ROUNDS] [SEED]
#       each process is the program's situation at N = 1e9 (a serial run, then
#       the first parallel run; default CPUs 0,1, 6 rounds) and prints serial
#       and parallel ms, the cores busy, the process's page faults, user and
#       system seconds, and the TLB shootdowns the machine took meanwhile.
#
# MEMORY=cold:S in the environment leaves the warm program out and waits S
# seconds before each process instead, so that the pages the one before freed
# have been reported back to the host: memory then meets its slow mode, if the
# machine has one. Ours runs with the program's settings (freed pages kept)
# and with freed pages given back at once, as it shipped before; the peers'
# jemalloc has the program's settings.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-steady}
bench=build/release/bench
jemalloc="LD_PRELOAD=libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
memory=${MEMORY:-warm}
tbbmalloc="LD_PRELOAD=libtbbmalloc_proxy.so.2 TBB_MALLOC_USE_HUGE_PAGES=1"
huge="GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
decays=("|" "given back at once|MALLOC_CONF=dirty_decay_ms:0,muzzy_decay_ms:0"
    "decay 10 s|MALLOC_CONF=dirty_decay_ms:10000,muzzy_decay_ms:10000")
# "ours" with the decay's name after a comma, if it has one.
ours_label() {
    local name=${1%%|*}
    echo "ours${name:+, ${name}}"
}
variants=()
if [ "${mode}" = steady ]; then
    cpus=${2:-0-6}
    threads=${3:-7}
    n=${4:-100000000}
    runs=${5:-12}
    rounds=${6:-3}
    seed=${7:-${RANDOM}}
    for d in "${decays[@]}"; do
        variants+=("$(ours_label "${d}")|${d#*|}|${bench}/steady_probe ${n} ${threads} ${runs}")
    done
    variants+=(
        "OpenMP O3 guided,8192 +huge|${huge}|${bench}/openmp_O3 --probe ${n} ${threads} ${runs} guided,8192"
        "OpenMP O3 guided,8192 +jemalloc|${jemalloc}|${bench}/openmp_O3 --probe ${n} ${threads} ${runs} guided,8192"
        "oneTBB O3 static +jemalloc|${jemalloc}|${bench}/tbb_O3 --probe ${n} ${threads} ${runs} static"
        "oneTBB O3 static +tbbmalloc|${tbbmalloc}|${bench}/tbb_O3 --probe ${n} ${threads} ${runs} static")
    echo "CPUs ${cpus}, ${threads} threads, N = ${n}, ${runs} runs a process, ${rounds} rounds, seed ${seed}"
elif [ "${mode}" = first ]; then
    cpus=${2:-0,1}
    rounds=${3:-6}
    seed=${4:-${RANDOM}}
    for d in "${decays[@]}"; do
        variants+=("$(ours_label "${d}")|${d#*|}|${bench}/first_run --child 1")
    done
    variants+=(
        "OpenMP O2 static +jemalloc|${jemalloc}|${bench}/openmp_O2 --first-run 1 static"
        "OpenMP O3 guided,8192 +huge|${huge}|${bench}/openmp_O3 --first-run 1 guided,8192"
        "oneTBB O3 static +jemalloc|${jemalloc}|${bench}/tbb_O3 --first-run 1 static"
        "oneTBB O3 static +tbbmalloc|${tbbmalloc}|${bench}/tbb_O3 --first-run 1 static")
    echo "CPUs ${cpus}, N = 1e9, first run of a fresh process, ${rounds} rounds, seed ${seed}"
else
    echo "usage: bash bench/option1_memory.sh steady|first [...]" >&2
    exit 2
fi
echo "memory: ${memory}"
uptime
tlb() { awk '/TLB/ { s = 0; for (i = 2; i <= NF; ++i) if ($i ~ /^[0-9]+$/) s += $i; print s }' /proc/interrupts; }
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
        before=$(tlb)
        # shellcheck disable=SC2086
        said=$(env ${environment} taskset -c "${cpus}" /usr/bin/time -o "${usage}" -f '%R %U %S' ${command})
        after=$(tlb)
        if [ "${mode}" = steady ]; then
            echo "${said}" | tail -n +2 | sed "s/^/${round}|${name}|/" | tee -a "${out}"
        else
            echo "${round}|${name}|${said} $(cat "${usage}") $((after - before))" | tee -a "${out}"
        fi
    done
done
echo
python3 - "${out}" "${mode}" <<'PY'
import statistics, sys
rows = {}
mode = sys.argv[2]
for line in open(sys.argv[1]):
    rnd, name, rest = line.rstrip('\n').split('|')
    f = rest.split()
    if mode == 'steady':
        if f[0] == '0':
            continue  # a process's first run
        f = f[1:7] + f[10:]
    rows.setdefault(name, []).append([float(x) for x in f])
if mode == 'steady':
    cols = ['ms', 'faults', 'user ms', 'sys ms', 'vcsw', 'ivcsw', 'longest/shortest']
else:
    cols = ['serial ms', 'parallel ms', 'cores', 'faults', 'user s', 'sys s', 'TLB shootdowns']
def cell(values):
    return '%.1f (%.1f-%.1f)' % (statistics.median(values), min(values), max(values))
print('| variant | runs | ' + ' | '.join(cols) + ' |')
print('|---' * (len(cols) + 2) + '|')
for name, values in rows.items():
    print('| %s | %d | ' % (name, len(values)) +
          ' | '.join(cell([v[i] for v in values]) for i in range(len(cols))) + ' |')
PY
rm -f "${out}" "${usage}"
