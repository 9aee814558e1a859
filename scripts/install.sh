#!/usr/bin/env bash
# Builds the program and its runtime (installing the Debian packages the build
# needs when they are missing, and none for the tests) and installs them under
# PREFIX, /usr/local when none is given: the program in bin/ with its manual
# page and bash completion in share/, and the runtime's headers, library, CMake
# package and pkg-config file (see docs/your-own-program.md).
#
#   bash scripts/install.sh [PREFIX]
set -euo pipefail
prefix=$(realpath -m "${1:-/usr/local}")
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" >&2

cmake --preset program > /dev/null
cmake --build --preset program > /dev/null
cmake --install build/program --prefix "${prefix}"
