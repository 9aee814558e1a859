#!/usr/bin/env bash
# Checks the runtime as a program outside this tree gets it. Installs it with
# scripts/install.sh into a temporary prefix and then moves that prefix, so a
# path recorded at install time breaks the build; builds copies of the two
# examples against it, by find_package and by pkg-config, and runs them. Then
# builds the .deb (scripts/build-deb.sh), checks what dpkg-deb lists, unpacks
# it into a scratch root and runs the program and an example from there.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${debian_packages[@]}"

source_dir=${PWD}
version=$(sed -n 's/^project(parallel_demo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
# The team's warnings, as errors, on the examples and the installed headers.
warnings=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# The regular files under $1, relative to it, against the list on stdin.
expect_files() {
    local root=$1 expected
    expected=$(sort)
    if ! diff <(echo "${expected}") <(cd "${root}" && find . -type f -printf '%P\n' | sort); then
        fail "files under ${root} differ from the list (< expected, > found)"
    fi
}

# What an installed runtime holds, for a library directory $1 (lib or lib/<multiarch>).
runtime_files() {
    local libdir=$1
    for header in parallel combinable parallel_for parallel_invoke scheduler trace \
        detail/execute detail/language detail/observer detail/thread_identity; do
        echo "include/parallel_demo/parallel/${header}.h"
    done
    echo "${libdir}/libparallel_demo.a"
    for file in config config-version targets targets-release; do
        echo "${libdir}/cmake/parallel_demo/parallel_demo-${file}.cmake"
    done
    echo "${libdir}/pkgconfig/parallel_demo.pc"
}

# What an installed program holds.
program_files() {
    echo bin/parallel-demo
    echo share/man/man1/parallel-demo.1
    echo share/bash-completion/completions/parallel-demo
}

# Runs example $1 with the arguments after it: exit status 0 and the line
# that says the serial and parallel answers agree.
run_example() {
    local program=$1 output status=0
    shift
    output=$("${program}" "$@") || status=$?
    echo "${output}" | tail -n 3 | sed 's/^/    /'
    [ "${status}" -eq 0 ] || fail "${program} exited with ${status}"
    grep -qx 'The serial and parallel answers agree.' <<< "${output}" ||
        fail "${program} did not say that its answers agree"
}

# Builds example $1 with CMake against prefix $2 into $3.
build_with_cmake() {
    local example=$1 prefix=$2 build=$3
    cmake -S "${work}/examples/${example}" -B "${build}" -G Ninja \
        -DCMAKE_PREFIX_PATH="${prefix}" -DCMAKE_CXX_FLAGS="${warnings[*]}" > /dev/null
    cmake --build "${build}" > /dev/null
    # The package came from that prefix, not from one elsewhere on the machine.
    local found
    found=$(sed -n 's/^parallel_demo_DIR:PATH=//p' "${build}/CMakeCache.txt")
    [[ "${found}" == "${prefix}"/* ]] || fail "${example} found parallel_demo in ${found}"
}

# Builds example $1 with one compiler command through the parallel_demo.pc in
# directory $2, into ./$1-pkg-config.
build_with_pkg_config() {
    local example=$1 directory=$2 flags
    [ "$(PKG_CONFIG_PATH=${directory} pkg-config --variable=pcfiledir parallel_demo)" = \
        "${directory}" ] || fail "pkg-config found another parallel_demo.pc"
    [ "$(PKG_CONFIG_PATH=${directory} pkg-config --modversion parallel_demo)" = "${version}" ] ||
        fail "pkg-config: wrong version"
    flags=$(PKG_CONFIG_PATH=${directory} pkg-config --cflags --libs parallel_demo)
    # shellcheck disable=SC2086  # the flags are words
    g++ -std=c++20 -O2 "${warnings[@]}" "examples/${example}/${example}.cpp" ${flags} \
        -o "${example}-pkg-config"
}

# Sizes that keep the runs short; both examples take n as their argument.
declare -A size=([digit_histogram]=5000000 [merge_sort]=1000000)

echo "== install: into a prefix that is then moved"
bash scripts/install.sh "${work}/staged" > /dev/null
mv "${work}/staged" "${work}/prefix"
prefix=${work}/prefix
{ runtime_files lib; program_files; } | expect_files "${prefix}"
if grep -rlF -e "${source_dir}" -e "${work}/staged" "${prefix}/lib/cmake" "${prefix}/lib/pkgconfig"; then
    fail "the installed CMake or pkg-config files name the source tree or the install path"
fi
# The exported target links threads and nothing of the build tree.
links=$(sed -n 's/^ *INTERFACE_LINK_LIBRARIES "\(.*\)"$/\1/p' \
    "${prefix}/lib/cmake/parallel_demo/parallel_demo-targets.cmake")
[ "${links}" = 'Threads::Threads;\$<LINK_ONLY:>' ] || fail "the exported target links: ${links}"
# The program's operator new stays with the program.
if nm -C --defined-only "${prefix}/lib/libparallel_demo.a" | grep 'operator new'; then
    fail "libparallel_demo.a defines operator new"
fi
[ "$("${prefix}/bin/parallel-demo" --version)" = "parallel-demo ${version}" ] || fail "wrong --version"

# Everything below runs in the scratch directory, with copies of the examples,
# so that no relative path reaches back into the source tree.
cp -r examples "${work}/examples"
cd "${work}"

echo "== each installed header compiles on its own"
for header in "${prefix}"/include/parallel_demo/parallel/*.h; do
    echo "#include \"parallel/${header##*/}\"" |
        g++ -std=c++20 "${warnings[@]}" -I"${prefix}/include/parallel_demo" -fsyntax-only -x c++ - ||
        fail "${header} does not compile alone"
done

for example in digit_histogram merge_sort; do
    echo "== ${example}: find_package(parallel_demo 1.2)"
    build_with_cmake "${example}" "${prefix}" "${work}/build-${example}"
    run_example "${work}/build-${example}/${example}" "${size[${example}]}"
done

echo "== digit_histogram: pkg-config"
build_with_pkg_config digit_histogram "${prefix}/lib/pkgconfig"
run_example ./digit_histogram-pkg-config "${size[digit_histogram]}"

echo "== .deb"
cd "${source_dir}"
deb=$(bash scripts/build-deb.sh | tail -n 1)
cd "${work}"
info=$(dpkg-deb --info "${deb}")
echo "${info}" | grep -E '^ (Package|Version|Architecture|Depends):'
for field in "Package: parallel-demo" "Version: ${version}" \
    "Architecture: $(dpkg --print-architecture)"; do
    grep -qx " ${field}" <<< "${info}" || fail ".deb: no line ${field}"
done
# Depends, from the program's shared libraries: the C and C++ libraries at least.
depends=$(sed -n 's/^ Depends: //p' <<< "${info}")
for library in libc6 'libstdc\+\+6'; do
    grep -Eq "(^|, )${library} \(>= [0-9.]+\)(,|$)" <<< "${depends}" ||
        fail ".deb: Depends has no versioned ${library}: ${depends}"
done
# The allocator, when the program links it.
if readelf -d "${source_dir}/build/deb/parallel-demo" | grep -q 'NEEDED.*libjemalloc'; then
    grep -Eq "(^|, )libjemalloc2( |,|$)" <<< "${depends}" ||
        fail ".deb: the program links jemalloc, but Depends has no libjemalloc2: ${depends}"
fi
dpkg-deb --contents "${deb}" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | sort > listed
{ runtime_files "lib/${multiarch}"; echo bin/parallel-demo; } | sort | diff - listed ||
    fail ".deb: dpkg-deb --contents differs from the list (< expected, > listed)"

echo "== .deb unpacked into a scratch root"
dpkg -x "${deb}" root
unpacked_version=$(root/usr/bin/parallel-demo --version)
echo "${unpacked_version}"
[ "${unpacked_version}" = "parallel-demo ${version}" ] || fail ".deb: wrong --version"
echo "-- digit_histogram: find_package from the root's /usr"
build_with_cmake digit_histogram "${work}/root/usr" "${work}/build-deb-digit_histogram"
run_example "${work}/build-deb-digit_histogram/digit_histogram" "${size[digit_histogram]}"
echo "-- merge_sort: pkg-config from the root's /usr"
build_with_pkg_config merge_sort "${work}/root/usr/lib/${multiarch}/pkgconfig"
run_example ./merge_sort-pkg-config "${size[merge_sort]}"
echo "== install: all passed"
