#!/usr/bin/env bash
# Cross-builds the program and its tests for 64-bit ARM Linux and runs them
# under qemu-aarch64: every test that emulation allows, then options 2 and 3
# of the program. Any failure fails the script.
#
#   bash scripts/check-arm.sh            build, test, run
#   bash scripts/check-arm.sh --measure  build, then what one tick read and
#                                        cpu_relax() cost under qemu, and the
#                                        system calls of an idle worker
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${arm_packages[@]}"

build=build/aarch64
toolchain=${PWD}/cmake/aarch64-linux-gnu.cmake
emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
jobs=$(nproc)

# GoogleTest for the target, from the sources Debian ships with it.
echo "== GoogleTest for aarch64"
cmake -S /usr/src/googletest -B "${build}/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="${toolchain}" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="${PWD}/${build}/deps" > /dev/null
cmake --build "${build}/googletest" -j "${jobs}" > /dev/null
cmake --install "${build}/googletest" > /dev/null

echo "== build"
cmake -S . -B "${build}/main" -G Ninja --fresh \
    -DCMAKE_TOOLCHAIN_FILE="${toolchain}" -DCMAKE_BUILD_TYPE=Release -DSTRICT=ON \
    -DGTest_DIR="${PWD}/${build}/deps/lib/cmake/GTest" -DCLI11_DIR=/usr/share/cmake/CLI11 \
    -Dnlohmann_json_DIR=/usr/share/cmake/nlohmann_json -DPROGRAM_ALLOCATOR=system \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > /dev/null
cmake --build "${build}/main" -j "${jobs}"

if [ "${1:-}" = "--measure" ]; then
    echo "== one read of each clock, one turn of cpu_relax() (qemu's figures are only indicative)"
    "${emulator[@]}" "${build}/main/bench/cpu_costs" ticks
    echo "== system calls from the end of a worker's work to the end of its idle 100 ms"
    trace=${build}/idle-strace.txt
    "${emulator[@]}" -strace "${build}/main/bench/cpu_costs" idle 2> "${trace}"
    # Every call between the two getppid() lines, by name; qemu may print a
    # call's result after another thread's call, so a line can hold two.
    awk '/ getppid\(\)/ { if (++marks == 2) exit; next }
         marks == 1 {
             line = $0
             while (match(line, /[0-9]+ [a-z_0-9]+\(/)) {
                 name = substr(line, RSTART, RLENGTH - 1)
                 sub(/^[0-9]+ /, "", name)
                 count[name]++
                 line = substr(line, RSTART + RLENGTH)
             }
         }
         END { for (name in count) printf "%8d %s\n", count[name], name }' "${trace}" | sort -rn
    exit 0
fi

# Every test runs but those emulation cannot show, by whole name (regular
# expressions anchored at both ends), each with its reason.
left_out=(
    # qemu-user ignores the address-space limit these two set, so the program
    # never runs out of memory (the ProgramMemory tests that only need to fit
    # under a limit run).
    'ProgramMemory\.RefusesUpFrontANumberWhoseListsCannotBeHeld'
    'ProgramMemory\.RunningOutOfMemoryEndsThroughTheClosingLineWithStatusOne'
    # qemu-user counts its own work for a new thread as that thread's CPU time,
    # which this test bounds.
    'Process\.WorkersThatNeverWorkedUseAlmostNoCpu'
    # It runs N = 3e8 under seven address-space limits, which qemu-user
    # ignores: it would only show the runs, at emulated speed.
    'ProgramMemory\.NearItsAddressSpaceBoundaryANumberRunsOrIsRefusedButNeverRunsOut'
    # qemu-user ignores a stack limit the program sets, and this test sets
    # the soft limit to read back the stack a worker gets.
    'SchedulerStack\.WorkerStacksFollowTheSoftLimitWithinTheirBounds'
    # qemu-user itself aborts, most times, in a child forked while other
    # threads run ("qemu_plugin_vcpu_init_hook: assertion failed"), before the
    # test can see what the runtime does there.
    'Process\.AChildForkedWhileOtherThreadsUseTheRuntimeEnds'
    # qemu-user ignores the address-space limit this probe sets, so every
    # worker it asks for starts and the cap has nothing to hold back.
    'Process\.UnderAnAddressSpaceLimitThePoolStartsTheWorkersAQuarterOfItHolds'
)
echo "== tests under qemu-aarch64"
ctest --test-dir "${build}/main" -j "${jobs}" --output-on-failure --no-tests=error \
    -E "^($(IFS='|'; echo "${left_out[*]}"))\$"

echo "== the program under qemu-aarch64"
for option in 2 3; do
    output=$("${emulator[@]}" "${build}/main/parallel-demo" --option "${option}")
    echo "${output}"
    # Both runs, serial and parallel, find the 88561 numbers.
    if [ "$(grep -c '88561$' <<< "${output}")" -ne 2 ]; then
        echo "option ${option}: 88561 not reported by both runs" >&2
        exit 1
    fi
done
echo "== aarch64: all passed"
