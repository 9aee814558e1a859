#!/usr/bin/env bash
# Where the linker puts option 1's parallel loop, and what that costs: builds
# bench/loop_placement.cpp against the release build's libraries with
# demos/sum_of_numbers.cpp compiled again at the build's flags (and with
# -fno-align-jumps), each linked behind 1, 17, 33 and 49 bytes of padding, so
# that the same machine code lands at other offsets; prints for each where the
# body's innermost cycle (the indices that are not multiples of seven) starts
# and ends within a 64-byte line, and the last three of four runs on one CPU,
# ms. The cycle is found as g++ 12 lays it out (its first jb and that jump's
# target); another compiler needs another pattern.
#   bash bench/loop_placement.sh [CPU]
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-0}
build=$PWD/build/release
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
symbol=_ZN11Concurrency6detail10index_loopImN12_GLOBAL__N_18sum_bodyEE3runEPKvmm
libraries=("${build}/CMakeFiles/jemalloc_conf.dir/app/jemalloc_conf.cpp.o"
    "${build}/demos/libdemos.a" "${build}/parallel/libparallel_demo.a" -ljemalloc -lpthread)
echo "CPU ${cpu}; $(uptime)"
echo "flags | padding | cycle's first byte | its last byte | ms (runs 2-4)"
for flags in "-falign-jumps=32" "-fno-align-jumps"; do
    g++ -std=c++20 -O3 -DNDEBUG ${flags} -I. -c demos/sum_of_numbers.cpp -o "${work}/sum.o"
    for pad in 1 17 33 49; do
        printf 'void padding(void) { __asm__ volatile(".skip %d, 0x90"); }\n' "${pad}" > "${work}/pad.c"
        gcc -O2 -c "${work}/pad.c" -o "${work}/pad.o"
        g++ -std=c++20 -O3 -I. -o "${work}/probe" "${work}/pad.o" "${work}/sum.o" \
            bench/loop_placement.cpp "${libraries[@]}"
        objdump -d --no-show-raw-insn "${work}/probe" > "${work}/probe.s"
        jb=$(awk -v s="<${symbol}>:" '$0 ~ s {on=1; next} on && /^$/ {exit} on && $2 == "jb" {print $1, $3; exit}' "${work}/probe.s")
        read -r at target <<< "${jb}"
        first=$((0x${target} % 64))
        last=$(((0x${at%:} + 1) % 64))
        ms=$(taskset -c "${cpu}" "${work}/probe")
        echo "${flags} | ${pad} | ${first} | ${last} | ${ms}"
    done
done
