#!/usr/bin/env bash
# Where ours' time goes in a library user's small calls: a sampled profile of
# one small_calls child (this machine has no hardware counters, so perf
# samples by the CPU clock), the runtime's functions annotated, then ours
# with the range cut into 1, 4 and 16 blocks a thread by the user beside the
# plain call and oneTBB's static partitioner, in turns, so that what a piece
# costs shows apart from what a call costs.
#
#   bash bench/profile_small_calls.sh [CPUS] [INDICES] [ROUNDS]
#
# Defaults: every CPU, 10^4 indices, 3 rounds. perf's files go to a
# temporary directory, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-0-$(($(nproc) - 1))}
n=${2:-10000}
rounds=${3:-3}
bench=build/release/bench/small_calls_O3
dir=$(mktemp -d)
trap 'rm -rf "${dir}"' EXIT
echo "CPUs ${cpus}, ${n} indices; $(uptime)"
echo
echo "== Profile of ours' child (perf record -e cpu-clock -F 4999), by function"
taskset -c "${cpus}" perf record -q -e cpu-clock -F 4999 -o "${dir}/perf.data" -- \
    "${bench}" --child ours - loop "${n}" > /dev/null
perf report -i "${dir}/perf.data" --no-children --sort symbol --stdio > "${dir}/report" 2> /dev/null
grep '%' "${dir}/report" | grep -v '^#' | head -12 || true
echo
# A sample lands on the instruction after the one that held the CPU (the
# clock's interrupt is taken once that one retires), so each sampled line is
# printed under the instruction before it.
echo "== Samples by instruction in the runtime's pool functions (the culprit, then the sampled line)"
# The pool's functions among the dozen hottest; which of them the compiler
# kept apart (and which it inlined into others) depends on the build.
symbols=$(grep '%' "${dir}/report" | grep -v '^#' | head -12 |
    grep -o 'Concurrency::detail::pool::[a-z_]*' || true)
for symbol in ${symbols}; do
    echo "-- ${symbol#Concurrency::detail::}"
    perf annotate -i "${dir}/perf.data" --stdio -s "${symbol}" \
        2> /dev/null > "${dir}/annotate" || true
    python3 - "${dir}/annotate" <<'PY'
import re, sys
lines = [l.rstrip() for l in open(sys.argv[1]) if re.match(r'^\s+[0-9]+\.[0-9]+ :', l)]
shown = sorted(range(len(lines)), key=lambda i: -float(lines[i].split()[0]))[:6]
for i in sorted(shown):
    before = lines[i - 1].split(':', 1)[1] if i > 0 else ''
    print('  %6s%%  %s\n          %s' % (lines[i].split()[0], before.strip()[:90],
                                        lines[i].split(':', 1)[1].strip()[:90]))
PY
done
echo
echo "== Per call, us: median of a child's batches (fastest), cores, switches per 1000 calls"
for round in $(seq "${rounds}"); do
    for setting in "ours -" "ours_blocks 1" "ours_blocks 4" "ours_blocks 16" "tbb static"; do
        # shellcheck disable=SC2086
        echo "${round} ${setting}: $(taskset -c "${cpus}" "${bench}" --child ${setting} loop "${n}")"
    done
done
