#!/usr/bin/env bash
# Checks the machine code of option 1's two hot loops in a built program
# (default: the release build's): the serial loop in accumulate_serially and
# the parallel body's piece loop. Each must test `i % 7 == 0` by a multiply
# and a compare (the multiplicative inverse of 7), not by a division or a
# 128-bit multiply, and must append to its list without calling push_back.
# Either lost costs the loop up to half its speed again, which no test sees.
#   bash scripts/inspect-loops.sh [PROGRAM]
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/release/parallel-demo}

# g++ and clang++ put the multiplicative inverse of 7 in a register this way.
inverse='0x6db6db6db6db6db7'
failed=0

check() {
    local name=$1 pattern=$2
    local code
    code=$(objdump -d --no-show-raw-insn -C "${program}" |
        awk -v p="${pattern}" 'index($0, p) && /^[0-9a-f]+ </ {on=1; print; next}
                               on && /^$/ {on=0} on {print}')
    if [ -z "${code}" ]; then
        echo "inspect-loops: ${name}: not found in ${program}"
        failed=1
        return
    fi
    if ! grep -q "${inverse}" <<< "${code}"; then
        echo "inspect-loops: ${name}: i % 7 is not tested by the multiplicative inverse of 7"
        failed=1
    fi
    if grep -Eq '\s(mul|div|idiv)q?\s' <<< "${code}"; then
        echo "inspect-loops: ${name}: a division or a 128-bit multiply computes a remainder"
        failed=1
    fi
    if grep -Eq 'call.*(push_back|emplace_back)' <<< "${code}"; then
        echo "inspect-loops: ${name}: push_back is called, not inlined"
        failed=1
    fi
}

check "serial loop" "<accumulate_serially("
check "parallel piece loop" "<Concurrency::detail::index_loop<unsigned long, (anonymous namespace)::sum_body>::run("

if [ "${failed}" -ne 0 ]; then
    echo "inspect-loops: option 1's loops in ${program} are not compiled as they should be"
    exit 1
fi
echo "inspect-loops: option 1's loops in ${program}: remainder by multiply and compare, push_back inlined"
