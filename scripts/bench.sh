#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks against OpenMP by
# the method of docs/benchmarks.md: every timed process right after a warm run
# that touches and frees memory, and the runs of each round in an order
# shuffled from a seed each driver prints. In turn: each option's first
# parallel run in a fresh process (first-run.txt), what recording a trace
# costs it (trace-cost.txt), the steady state over thread counts (demos.txt,
# demos.csv, scaling.png), a library user's many small calls (small-calls.txt),
# then the runtime's own costs (runtime.txt).
#
#   bash scripts/bench.sh           the full run, into bench/results/
#   bash scripts/bench.sh --smoke   each benchmark with one run per setting, on
#                                   every CPU only, into build/release/bench-smoke/
#   SEED=N bash scripts/bench.sh    every driver's order from seed N
#
# How long: the smoke run took 9 minutes on 15 CPUs while other builds kept
# the machine loaded. Scaled child by child to the full run's counts (about
# 3,200 fresh processes for the first run, each after its warm run, at 1-6 s
# a process in the smoke; 130 for the trace's cost; 56 steady-state children
# with 5 to 21 times the smoke's runs; five repetitions of runtime_bench), the
# full run came to about 4 hours, 2.5 of them the first run. That was an
# extrapolation from a loaded machine, not a measured full run, and before
# oneTBB joined: its settings add two thirds to the first run's screening and
# its children double the steady state's, so count on about 6 hours; the small
# calls took 19 minutes on their own (2026-12-26, 15 CPUs, loaded).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
    "") ;;
    --smoke) mode=smoke ;;
    *)
        echo "usage: bash scripts/bench.sh [--smoke]" >&2
        exit 2
        ;;
esac

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"

cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)"

bench=build/release/bench
seed=()
if [ -n "${SEED:-}" ]; then seed=(--seed "${SEED}"); fi
if [ "${mode}" = smoke ]; then
    out=build/release/bench-smoke
    first_run=(--runs 1 --screen-runs 1 --keep 1 --sets all --no-load)
    trace_cost=(--runs 1 --sets all)
    demos=(--runs 1)
    small=(--runs 1 --sets all)
    runtime=(--benchmark_min_time=0.01)
else
    out=bench/results
    first_run=()
    trace_cost=()
    demos=(--rounds 2)
    small=()
    runtime=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi
mkdir -p "${out}"
start=$(date +%s)
"${bench}/first_run" "${seed[@]}" "${first_run[@]}" | tee "${out}/first-run.txt"
"${bench}/first_run" --trace-cost "${seed[@]}" "${trace_cost[@]}" | tee "${out}/trace-cost.txt"
"${bench}/demos_bench" "${seed[@]}" "${demos[@]}" "${out}/demos.csv" | tee "${out}/demos.txt"
gnuplot -e "csv='${out}/demos.csv'; png='${out}/scaling.png'" bench/scaling.gnuplot
"${bench}/small_calls_O3" "${seed[@]}" "${small[@]}" | tee "${out}/small-calls.txt"
"${bench}/runtime_bench" "${runtime[@]}" | tee "${out}/runtime.txt"
echo "scripts/bench.sh ${mode}: $((($(date +%s) - start) / 60)) minutes"
