#!/usr/bin/env bash
# Checks the formatting, builds the program and runs every test: the release
# build (and the machine code of option 1's hot loops), the newcomer's
# scripts, then the ThreadSanitizer build and the AddressSanitizer/UBSan
# build, the runtime installed and used from outside the tree and the Debian
# packages, clang++ against libc++, then the cross build for 64-bit ARM under
# qemu. Each stage prints its name as it starts and its time once it has
# passed. Any failure or sanitizer report fails the script.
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
    cmake --preset "${preset}" --fresh > /dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    local IFS='|'
    ctest --preset "${preset}" -j "${jobs}" -E "^($*)\$"
}

# Runs a stage: its name as it starts, and its name and time once it has
# passed; the times are listed again at the end.
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
times=()
stage() {
    local name=$1 start=${SECONDS}
    shift
    echo "== ${name}"
    "$@"
    times+=("$(printf '%-8s %s' "${name}" "$(minutes $((SECONDS - start)))")")
    echo "== ${name}: passed in $(minutes $((SECONDS - start)))"
}

if ${quick}; then
    stage release run release
    exit 0
fi

# The formatter's word is final: a file it would change fails the check.
format() { git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run -Werror; }
stage format format

stage release run release
stage loops bash scripts/inspect-loops.sh build/release/parallel-demo
# The scripts a newcomer meets: run.sh in a scratch copy, and the check that
# installs nothing that is there.
scripts() {
    bash tests/scripts/install-deps-check.sh
    bash tests/scripts/run-check.sh
}
stage scripts scripts
# Every test runs under both sanitizers too.
stage tsan run tsan
stage asan run asan

# The runtime installed, and its examples built against it from outside; the
# Debian packages built, judged by lintian and unpacked into a scratch root.
stage install bash scripts/check-install.sh

# The same program and tests on LLVM's standard library.
stage libc++ bash scripts/check-libcxx.sh

# The runtime and the program on 64-bit ARM, cross-built and run under qemu.
stage aarch64 bash scripts/check-arm.sh

echo "== every stage passed, in $(minutes "${SECONDS}") on $(nproc) CPUs:"
printf '   %s\n' "${times[@]}"
