#!/usr/bin/env bash
# Checks the runtime as a program outside this tree gets it. Installs it with
# scripts/install.sh into a temporary prefix and then moves that prefix, so a
# path recorded at install time breaks the build; builds copies of the
# examples against it, by find_package and by pkg-config, and runs them. Then
# builds the Debian packages (scripts/build-deb.sh), has lintian judge them,
# checks their fields and what dpkg-deb lists, unpacks both into a scratch
# root and runs the program there, and builds the examples the -dev package
# ships against that root.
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

# The examples the builds below take: copies of the tree's, then the package's.
examples=${work}/examples

# Builds example $1 with CMake against prefix $2 into $3.
build_with_cmake() {
    local example=$1 prefix=$2 build=$3
    cmake -S "${examples}/${example}" -B "${build}" -G Ninja \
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
    g++ -std=c++20 -O2 "${warnings[@]}" "${examples}/${example}/${example}.cpp" ${flags} \
        -o "${example}-pkg-config"
}

# Sizes that keep the runs short; every example takes n as its argument.
declare -A size=([digit_histogram]=5000000 [merge_sort]=1000000 [word_lengths]=1000000)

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
cp -r examples "${examples}"
cd "${work}"

echo "== each installed header compiles on its own"
for header in "${prefix}"/include/parallel_demo/parallel/*.h; do
    echo "#include \"parallel/${header##*/}\"" |
        g++ -std=c++20 "${warnings[@]}" -I"${prefix}/include/parallel_demo" -fsyntax-only -x c++ - ||
        fail "${header} does not compile alone"
done

for example in digit_histogram merge_sort word_lengths; do
    echo "== ${example}: find_package(parallel_demo 1.2)"
    build_with_cmake "${example}" "${prefix}" "${work}/build-${example}"
    run_example "${work}/build-${example}/${example}" "${size[${example}]}"
done

# examples/README.md's thread-count exercise: a scheduler of four, chosen
# just before the parallel run, is the one each example reports.
examples=${work}/exercise
mkdir "${examples}"
for example in digit_histogram merge_sort; do
    echo "== ${example}: the thread-count exercise"
    cp -r "${work}/examples/${example}" "${examples}/"
    sed -i '/parallel_start = steady::now();/i\
    Concurrency::scheduler four(3);\
    Concurrency::scoped_scheduler use(four);' "${examples}/${example}/${example}.cpp"
    grep -q 'scoped_scheduler use(four)' "${examples}/${example}/${example}.cpp" ||
        fail "${example}: the exercise's lines found no place"
    build_with_cmake "${example}" "${prefix}" "${work}/build-exercise-${example}"
    output=$("${work}/build-exercise-${example}/${example}" 100000)
    grep -q ' ms on 4 threads$' <<< "${output}" ||
        fail "${example} with a scheduler of 4 said: $(grep ' ms on ' <<< "${output}")"
    grep ' ms on ' <<< "${output}" | sed 's/^/    /'
done
examples=${work}/examples

echo "== digit_histogram: pkg-config"
build_with_pkg_config digit_histogram "${prefix}/lib/pkgconfig"
run_example ./digit_histogram-pkg-config "${size[digit_histogram]}"
# The example of the runtime's newer calls (combinables as values, a range
# and a member function, a grain, the thread count from the environment)
# through clang++ too, on a grain and on three threads the environment chose.
echo "== word_lengths: pkg-config, clang++"
flags=$(PKG_CONFIG_PATH=${prefix}/lib/pkgconfig pkg-config --cflags --libs parallel_demo)
# shellcheck disable=SC2086  # the flags are words
clang++ -std=c++20 -O2 "${warnings[@]}" "${examples}/word_lengths/word_lengths.cpp" ${flags} \
    -o word_lengths-clang
run_example ./word_lengths-clang "${size[word_lengths]}" 1000
PARALLEL_DEMO_THREADS=3 ./word_lengths-clang 100000 | grep -qx 'Parallel: .* ms on 3 threads' ||
    fail "word_lengths did not run on the 3 threads PARALLEL_DEMO_THREADS gave"

echo "== Debian packages"
cd "${source_dir}"
debs=$(bash scripts/build-deb.sh | tail -n 2)
program_deb=$(sed -n 1p <<< "${debs}")
dev_deb=$(sed -n 2p <<< "${debs}")
cd "${work}"

# lintian, as a user of no privilege (it warns when run as root), on copies
# it may read: nothing to say, overrides aside.
judged=$(mktemp -d)
cp "${program_deb}" "${dev_deb}" "${judged}/"
chmod 755 "${judged}" && chmod 644 "${judged}"/*.deb
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env "HOME=${judged}")
verdict=$(cd "${judged}" && "${as_user[@]}" lintian --fail-on error,warning ./*.deb 2>&1) ||
    fail "lintian failed: ${verdict}"
[ -z "${verdict}" ] || fail "lintian: ${verdict}"
rm -rf "${judged}"
echo "lintian: nothing to say on either package"

# The fields both packages share: the name, the version (CMake's, with a
# Debian revision), the machine's architecture and a maintainer with an address.
check_fields() {
    local deb=$1 package=$2 info
    info=$(dpkg-deb --info "${deb}")
    echo "${info}" | grep -E '^ (Package|Version|Architecture|Maintainer|Depends):'
    grep -qx " Package: ${package}" <<< "${info}" || fail "${deb}: not ${package}"
    grep -Eqx " Version: ${version//./\\.}-[0-9]+" <<< "${info}" ||
        fail "${deb}: the version is not ${version}-N"
    grep -qx " Architecture: $(dpkg --print-architecture)" <<< "${info}" ||
        fail "${deb}: the wrong architecture"
    grep -Eqx ' Maintainer: [^<]+ <[^@ ]+@[^> ]+>' <<< "${info}" ||
        fail "${deb}: no maintainer with an address"
}
# The files a package lists, below usr/, one a line; a text file as its name
# before compression, which dh_compress leaves to its size (over 4 KiB).
listed() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' |
        sed 's/\.md\.gz$/.md/' | sort
}
# What each package has of Debian's own: the copyright file, Debian's
# changelog, and lintian's overrides with their reasons.
debian_docs() {
    echo "share/doc/$1/copyright"
    echo "share/doc/$1/changelog.Debian.gz"
    echo "share/lintian/overrides/$1"
}

check_fields "${program_deb}" parallel-demo
# The program's files, its manual page compressed; its README, and the docs
# under docs/ whatever they are.
{
    program_files | sed 's|\.1$|.1.gz|'
    debian_docs parallel-demo
    echo share/doc/parallel-demo/README.md
} | sort | diff - <(listed "${program_deb}" | grep -v '^share/doc/parallel-demo/docs/') ||
    fail "parallel-demo: dpkg-deb --contents differs from the list (< expected, > listed)"
listed "${program_deb}" | grep -q '^share/doc/parallel-demo/docs/.*\.md' ||
    fail "parallel-demo: no docs"

check_fields "${dev_deb}" libparallel-demo-dev
{
    runtime_files "lib/${multiarch}"
    debian_docs libparallel-demo-dev
    echo share/doc/libparallel-demo-dev/README.md  # the runtime's map, parallel/README.md
    echo share/doc/libparallel-demo-dev/your-own-program.md
    (cd "${source_dir}" && git ls-files examples) | sed 's|^|share/doc/libparallel-demo-dev/|'
} | sort | diff - <(listed "${dev_deb}") ||
    fail "libparallel-demo-dev: dpkg-deb --contents differs from the list (< expected, > listed)"

echo "== Debian packages unpacked into a scratch root"
dpkg -x "${program_deb}" root
dpkg -x "${dev_deb}" root
unpacked_version=$(root/usr/bin/parallel-demo --version)
echo "${unpacked_version}"
[ "${unpacked_version}" = "parallel-demo ${version}" ] || fail "parallel-demo: wrong --version"
# Depends, from the program's shared libraries: the C and C++ libraries at
# least, and the allocator when the program links it.
depends=$(dpkg-deb --field "${program_deb}" Depends)
for library in libc6 'libstdc\+\+6'; do
    grep -Eq "(^|, )${library} \(>= [0-9.]+\)(,|$)" <<< "${depends}" ||
        fail "parallel-demo: Depends has no versioned ${library}: ${depends}"
done
if readelf -d root/usr/bin/parallel-demo | grep -q 'NEEDED.*libjemalloc'; then
    grep -Eq "(^|, )libjemalloc2( |,|$)" <<< "${depends}" ||
        fail "parallel-demo: the program links jemalloc, but Depends has no libjemalloc2: ${depends}"
fi
readelf -S root/usr/bin/parallel-demo | grep -q '\.debug_info' && fail "parallel-demo: not stripped"
man -l root/usr/share/man/man1/parallel-demo.1.gz 2> /dev/null | grep -q -- '--report' ||
    fail "parallel-demo: the manual page does not read"
# The examples as the package ships them, built against the root's /usr.
examples=${work}/root/usr/share/doc/libparallel-demo-dev/examples
echo "-- digit_histogram: find_package from the root's /usr"
build_with_cmake digit_histogram "${work}/root/usr" "${work}/build-deb-digit_histogram"
run_example "${work}/build-deb-digit_histogram/digit_histogram" "${size[digit_histogram]}"
echo "-- merge_sort: pkg-config from the root's /usr"
build_with_pkg_config merge_sort "${work}/root/usr/lib/${multiarch}/pkgconfig"
run_example ./merge_sort-pkg-config "${size[merge_sort]}"
echo "-- word_lengths: find_package from the root's /usr"
build_with_cmake word_lengths "${work}/root/usr" "${work}/build-deb-word_lengths"
run_example "${work}/build-deb-word_lengths/word_lengths" "${size[word_lengths]}" 1000
echo "== install: all passed"
