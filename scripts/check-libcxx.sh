#!/usr/bin/env bash
# Builds the program and its tests with clang++ against libc++ (the standard
# library of LLVM-based systems) with warnings as errors, and runs every test,
# then options 1, 2 and 3 of the program and option 2's timeline in a UTF-8
# locale. Any failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${libcxx_packages[@]}"

# The preset "libcxx" finds GoogleTest here; Debian's own is built for libstdc++.
deps=build/libcxx-deps
jobs=$(nproc)

echo "== GoogleTest for libc++"
cmake -S /usr/src/googletest -B build/libcxx-googletest -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="${PWD}/${deps}" > /dev/null
cmake --build build/libcxx-googletest -j "${jobs}" > /dev/null
cmake --install build/libcxx-googletest > /dev/null

echo "== build"
cmake --preset libcxx --fresh > /dev/null
cmake --build --preset libcxx -j "${jobs}"
program=build/libcxx/parallel-demo
# A build that fell back on libstdc++ would pass the tests and prove nothing.
libraries=$(ldd "${program}")
if ! grep -q 'libc++\.so' <<< "${libraries}" || grep -q 'libstdc++' <<< "${libraries}"; then
    echo "${program} is not linked against libc++ alone:" >&2
    echo "${libraries}" >&2
    exit 1
fi

echo "== tests"
ctest --preset libcxx -j "${jobs}"

echo "== the program"
# Each answer, reported by the serial and the parallel run alike.
expect_twice() {
    local what=$1 output=$2
    shift 2
    for line in "$@"; do
        if [ "$(grep -cxF "${line}" <<< "${output}")" -ne 2 ]; then
            echo "${what}: '${line}' not reported by both runs" >&2
            exit 1
        fi
    done
}
output=$("${program}" --option 1 --number 1000000)
echo "${output}"
expect_twice "option 1" "${output}" "The sum is: 71428928571" "Total numbers: 142857"
output=$("${program}" --option 2)
echo "${output}"
expect_twice "option 2" "${output}" "Primes found: 88561"
output=$("${program}" --option 3)
echo "${output}"
expect_twice "option 3" "${output}" "Even sum: 6250002500000" "Odd sum: 6250000000000" \
    "Primes count: 88561"

# libc++'s wide stream converts through its own locale, not the C library's.
output=$(LC_ALL=C.UTF-8 "${program}" --option 2 --threads 3 --timeline)
echo "${output}"
if ! grep -qF '  █ own lane   ▒ taken from another' <<< "${output}" ||
    [ "$(grep -cE '^  (caller|worker [12]) ' <<< "${output}")" -ne 3 ]; then
    echo "option 2's timeline in C.UTF-8: rows or legend missing" >&2
    exit 1
fi
echo "== libc++: all passed"
