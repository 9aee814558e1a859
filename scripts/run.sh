#!/usr/bin/env bash
# Builds the program (installing what the build needs when it is missing) and
# starts it, passing on any arguments: bash scripts/run.sh [--help | OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libjemalloc-dev >&2

cmake --preset release > /dev/null
cmake --build --preset release --target parallel-demo > /dev/null
exec build/release/parallel-demo "$@"
