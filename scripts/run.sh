#!/usr/bin/env bash
# Builds the program (installing what the build needs when it is missing) and
# starts it, passing on any arguments: bash scripts/run.sh [--help | OPTIONS]
# Its own build, build/program, holds the program alone: no tests, no
# benchmarks, and none of the packages they need. The build's progress, and
# the compiler's messages when it fails, go to standard error, so that
# standard output has the program's lines alone; a failed build ends the
# script with the build's status.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" >&2

cmake --preset program > /dev/null
cmake --build --preset program >&2
exec build/program/parallel-demo "$@"
