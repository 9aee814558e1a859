#!/usr/bin/env bash
# Builds the Debian package of the program and its runtime, from a build of
# its own configured for /usr (so the library goes in the multiarch directory),
# and prints the package's path on its last line:
# build/deb/package/parallel-demo_VERSION_ARCH.deb.
#
#   bash scripts/build-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The program's own packages, and dpkg-dev for dpkg-shlibdeps, which finds the
# package's dependencies.
source scripts/program-packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" dpkg-dev >&2

build=build/deb
cmake -S . -B "${build}" -G Ninja --fresh -DCMAKE_BUILD_TYPE=Release -DSTRICT=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF > /dev/null
cmake --build "${build}" -j "$(nproc)" > /dev/null
rm -rf "${build}/package"
if ! cpack --config "${build}/CPackConfig.cmake" -B "${build}/package" > "${build}/cpack.log" 2>&1; then
    cat "${build}/cpack.log" >&2
    exit 1
fi
ls "${PWD}/${build}"/package/parallel-demo_*.deb
