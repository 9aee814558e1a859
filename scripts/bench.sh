#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks against OpenMP,
# built at -O2 and -O3 as programs of their own: the program's own situation
# (each option's first parallel run in a fresh process, about an hour on 15
# CPUs, bench/results/first-run.txt), the steady state over thread counts
# (table, CSV and chart), then the runtime's own overheads: about 85 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libjemalloc-dev gnuplot-nox

cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)"
mkdir -p bench/results
build/release/bench/first_run | tee bench/results/first-run.txt
# Two rounds, the children's order turned between them, so that no runtime
# always runs first on memory the previous child left.
build/release/bench/demos_bench --rounds 2 bench/results/demos.csv | tee bench/results/demos.txt
gnuplot -e "csv='bench/results/demos.csv'; png='bench/results/scaling.png'" bench/scaling.gnuplot
build/release/bench/runtime_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    | tee bench/results/runtime.txt
