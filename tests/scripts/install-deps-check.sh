#!/usr/bin/env bash
# scripts/install-deps.sh against a package database of its own, through
# stand-ins for dpkg-query, apt-get and sudo: a machine that has every package
# (a library's metapackage by its versioned package, a name by what provides
# it) installs nothing and asks no archive; one that lacks some installs
# those alone, a tool's metapackage included when only its versioned package
# is there.
#
#   bash tests/scripts/install-deps-check.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

mkdir "${work}/bin"
# What dpkg-query -W -f='${db:Status-Status} ${Package} ${Provides}\n' prints.
cat > "${work}/status" <<'LIST'
installed cmake
installed libc++-14-dev:amd64
installed clang-14 c-compiler, c++-compiler
installed g++-12 c++-compiler
installed libgtest-dev:amd64
config-files libbenchmark-dev:amd64
installed mawk awk (= 1.3.4)
LIST
printf '#!/bin/sh\ncat "%s"\n' "${work}/status" > "${work}/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\n' "${work}/calls" > "${work}/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "${work}/bin/sudo"
chmod +x "${work}/bin"/*

failed=0
# The packages install-deps.sh asked apt-get to install for these names,
# nothing when it did not call it.
expect() {
    local what=$1 expected=$2
    shift 2
    rm -f "${work}/calls"
    PATH="${work}/bin:${PATH}" bash scripts/install-deps.sh "$@" > /dev/null
    local installed=""
    if [ -f "${work}/calls" ]; then
        installed=$(sed -n 's/^apt-get install -y -qq //p' "${work}/calls")
        grep -qx 'apt-get update -qq' "${work}/calls" || installed="${installed} (without update)"
    fi
    if [ "${installed}" != "${expected}" ]; then
        echo "install-deps-check: ${what}: expected [${expected}], installed [${installed}]"
        failed=1
    fi
}

expect "everything there" "" cmake libc++-dev libgtest-dev awk
expect "nothing named" ""
expect "a package only its configuration is left of" "libbenchmark-dev" cmake libbenchmark-dev
expect "a tool's metapackage by its versioned package" "clang" clang libc++-dev
expect "a missing library's metapackage" "libc++abi-dev" libc++abi-dev

if [ "${failed}" -ne 0 ]; then exit 1; fi
echo "install-deps-check: every case passed"
