#!/usr/bin/env bash
# Builds the program and its runtime (installing the Debian packages the build
# needs when they are missing) and installs them under PREFIX, /usr/local when
# none is given: the program in bin/, and the runtime's headers, library, CMake
# package and pkg-config file (see docs/your-own-program.md).
#
#   bash scripts/install.sh [PREFIX]
set -euo pipefail
prefix=$(realpath -m "${1:-/usr/local}")
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev \
    nlohmann-json3-dev >&2

cmake --preset release > /dev/null
cmake --build --preset release --target parallel-demo > /dev/null
cmake --install build/release --prefix "${prefix}"
