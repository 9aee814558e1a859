#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks: each
# demonstration's computation serially, with our runtime and with OpenMP
# (table, CSV and chart in bench/results/), then the runtime's own overheads.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev gnuplot-nox

cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)"
mkdir -p bench/results
build/release/bench/demos_bench bench/results/demos.csv | tee bench/results/demos.txt
# Option 1 as the program runs it, each run in a fresh process, alternating.
for run in 1 2 3 4 5; do
    for runtime in ours openmp; do build/release/bench/demos_bench --first-run "${runtime}"; done
done | awk '{ ratio[$1] = ratio[$1] " " sprintf("%.1f", $3 / $4); cpus = $2 }
    END { print "\nOption 1, N = 1e9, first run in a fresh process on " cpus " CPUs: serial / parallel"
          for (r in ratio) print "  " r ":" ratio[r] }' | tee bench/results/first-run.txt
gnuplot -e "csv='bench/results/demos.csv'; png='bench/results/scaling.png'" bench/scaling.gnuplot
build/release/bench/runtime_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    | tee bench/results/runtime.txt
