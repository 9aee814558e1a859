# shellcheck shell=bash disable=SC2034
# The Debian packages the project needs, one list per purpose. Every script
# sources this file and installs the lists it needs, so that a package is
# named once:
#   source scripts/packages.sh
#   bash scripts/install-deps.sh "${program_packages[@]}"

# Building, linking and installing the program and its runtime, manual page
# included; scripts/run.sh and scripts/install.sh install these alone.
program_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libjemalloc-dev help2man)

# The tests of a build that has them (every preset but "program"), besides
# the program's packages: GoogleTest, and bash-completion for the
# completion's test.
test_packages=(libgtest-dev bash-completion)

# The benchmarks, built by the release preset beside the tests: Google
# Benchmark, gnuplot for scripts/bench.sh's picture, taskset. OpenMP comes with g++.
bench_packages=(libbenchmark-dev gnuplot-nox util-linux libtbb-dev)

# The report page opened in a real browser (tests/program/report-browser-check.sh).
browser_packages=(chromium)

# The checks of scripts/check.sh besides the tests: the formatter, clang++
# with libc++, the cross build for 64-bit ARM run under qemu, and the Debian
# packages built and judged by lintian, then used from a scratch root.
format_packages=(clang-format)
libcxx_packages=(clang libc++-dev libc++abi-dev googletest)
arm_packages=(g++-aarch64-linux-gnu qemu-user googletest)
debian_packages=(build-essential debhelper dpkg-dev lintian pkgconf binutils)
check_packages=("${format_packages[@]}" "${libcxx_packages[@]}" "${arm_packages[@]}"
    "${debian_packages[@]}")

# Drawing and viewing a trace (scripts/trace-picture.sh, trace-screenshot.sh).
trace_tool_packages=(jq gnuplot-nox)
# The trace viewer scripts/trace-screenshot.sh fetches with npm, where no npm
# is on the PATH (one that is not Debian's conflicts with Debian's).
node_packages=(nodejs npm)
# A second browser engine for tests/program/report-browser-check.sh --firefox.
second_browser_packages=(firefox-esr)
