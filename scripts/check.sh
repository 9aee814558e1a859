#!/usr/bin/env bash
# Checks the formatting, builds the program and runs every test: the release
# build (and the machine code of option 1's hot loops), the release build with
# our own operator new instead of jemalloc (the tests of the allocator and of
# the memory check), then the ThreadSanitizer build (the runtime tests and the
# program end to end) and the AddressSanitizer/UBSan build (every test). Any
# failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev \
    nlohmann-json3-dev libjemalloc-dev clang-format

# The formatter's word is final: a file it would change fails the check.
echo "== format"
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

jobs=$(nproc)
run() {
    local preset=$1
    shift
    echo "== ${preset}"
    cmake --preset "${preset}" --fresh > /dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    ctest --preset "${preset}" -j "${jobs}" "$@"
}

run release
echo "== loops"
bash scripts/inspect-loops.sh build/release/parallel-demo
run release-large-blocks -L '^(allocator_test|large_blocks_test|memory_guard_test|program_test)$'
run tsan -L 'call_test|parallel_for_test|parallel_invoke_test|combinable_test|scheduler_test|system_test|stress_test|process_test|program_test|command_line_test|trace_test|trace_program_test|allocator_test|large_blocks_test'
run asan

# The runtime and the program on 64-bit ARM, cross-built and run under qemu.
echo "== aarch64"
bash scripts/check-arm.sh
