#!/usr/bin/env bash
# Checks the formatting, builds the program and runs every test: the release
# build (and the machine code of option 1's hot loops), then the
# ThreadSanitizer build and the AddressSanitizer/UBSan build, the runtime
# installed and used from outside the tree, clang++ against libc++, then the
# cross build for 64-bit ARM under qemu. Any failure or sanitizer report fails
# the script.
#   bash scripts/check.sh          all of it
#   bash scripts/check.sh --quick  the release build and its tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
    "") ;;
    --quick) quick=true ;;
    *)
        echo "usage: $0 [--quick]" >&2
        exit 2
        ;;
esac

# Everything the stages need, at once, so that none installs midway.
source scripts/packages.sh
if ${quick}; then
    bash scripts/install-deps.sh "${program_packages[@]}" "${test_packages[@]}" \
        "${bench_packages[@]}" "${browser_packages[@]}"
else
    bash scripts/install-deps.sh "${program_packages[@]}" "${test_packages[@]}" \
        "${bench_packages[@]}" "${browser_packages[@]}" "${check_packages[@]}"
fi
# The report page's test in headless Chromium runs in every build; it must not skip.
export REPORT_BROWSER_REQUIRED=1

jobs=$(nproc)
# Builds a preset and runs all its tests but those named after the preset:
# whole test names (regular expressions anchored at both ends, so a name never
# matches another by accident), each given with the reason it is left out.
run() {
    local preset=$1
    shift
    echo "== ${preset}"
    cmake --preset "${preset}" --fresh > /dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    local IFS='|'
    ctest --preset "${preset}" -j "${jobs}" -E "^($*)\$"
}

if ${quick}; then
    run release
    exit 0
fi

# The formatter's word is final: a file it would change fails the check.
echo "== format"
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

run release
echo "== loops"
bash scripts/inspect-loops.sh build/release/parallel-demo
# Every test runs under both sanitizers too.
run tsan
run asan

# The runtime installed, and its examples built against it from outside.
echo "== install"
bash scripts/check-install.sh

# The same program and tests on LLVM's standard library.
echo "== libc++"
bash scripts/check-libcxx.sh

# The runtime and the program on 64-bit ARM, cross-built and run under qemu.
echo "== aarch64"
bash scripts/check-arm.sh
