#!/usr/bin/env bash
# Builds the Debian packages from debian/ with dpkg-buildpackage, in a copy
# of the source tree under build/deb (so nothing is written beside the tree),
# and prints their paths on its last two lines:
#   build/deb/parallel-demo_VERSION_ARCH.deb
#   build/deb/libparallel-demo-dev_VERSION_ARCH.deb
#
#   bash scripts/build-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${debian_packages[@]}" >&2

version=$(dpkg-parsechangelog -S Version)
out=${PWD}/build/deb
source=${out}/parallel-demo-${version}
rm -rf "${out}"
mkdir -p "${out}"
bash scripts/copy-tree.sh "${source}"

if ! (cd "${source}" && DEB_BUILD_OPTIONS="parallel=$(nproc)" \
    dpkg-buildpackage --build=binary --no-sign) > "${out}/build.log" 2>&1; then
    tail -n 50 "${out}/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed; the whole log is ${out}/build.log" >&2
    exit 1
fi
arch=$(dpkg --print-architecture)
for package in parallel-demo libparallel-demo-dev; do
    ls "${out}/${package}_${version}_${arch}.deb"
done
