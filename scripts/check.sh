#!/usr/bin/env bash
# Checks the formatting, builds the program and runs every test: the release
# build (and the machine code of option 1's hot loops), then the
# ThreadSanitizer build (the runtime tests and the program end to end) and the
# AddressSanitizer/UBSan build (every test, the report page in headless
# Chromium among them), clang++ against libc++ (every test) and the aarch64
# cross build. Any failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev \
    nlohmann-json3-dev clang-format chromium
# The report page's test in headless Chromium runs here; it must not skip.
export REPORT_BROWSER_REQUIRED=1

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
bash scripts/check-install.sh
run tsan -L 'call_test|parallel_for_test|parallel_invoke_test|combinable_test|scheduler_test|system_test|stress_test|process_test|program_test|command_line_test|trace_test|trace_program_test|report_program_test|large_blocks_test'
run asan

# The same program and tests on LLVM's standard library.
echo "== libc++"
bash scripts/check-libcxx.sh

# The runtime and the program on 64-bit ARM, cross-built and run under qemu.
echo "== aarch64"
bash scripts/check-arm.sh
