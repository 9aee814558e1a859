#!/usr/bin/env bash
# The newcomer's first command, scripts/run.sh, in a scratch copy of the tree:
# with a source file broken on purpose it shows the compiler's error and
# exits non-zero, and starts nothing; mended, it builds and starts the
# program, whose lines alone reach standard output.
#
#   bash tests/scripts/run-check.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
tree=${work}/tree
bash scripts/copy-tree.sh "${tree}"

fail() {
    echo "run-check: $*" >&2
    exit 1
}

broken=app/main.cpp
cp "${tree}/${broken}" "${work}/mended"
echo 'int broken_on_purpose = undeclared_name;' >> "${tree}/${broken}"
status=0
bash "${tree}/scripts/run.sh" --version < /dev/null > "${work}/out" 2> "${work}/err" || status=$?
[ "${status}" -ne 0 ] || fail "a broken build exited 0"
grep -Eq "${broken}:[0-9]+:[0-9]+: error: .*undeclared_name" "${work}/err" ||
    fail "the compiler's error is not shown; standard error was: $(cat "${work}/err")"
[ ! -s "${work}/out" ] || fail "a broken build wrote to standard output: $(cat "${work}/out")"
echo "run-check: the broken build exited ${status} and showed:"
grep -E "error:" "${work}/err" | head -n 3 | sed 's/^/    /'

cp "${work}/mended" "${tree}/${broken}"
output=$(bash "${tree}/scripts/run.sh" --version < /dev/null 2> "${work}/err") ||
    fail "the mended build failed: $(cat "${work}/err")"
version=$(sed -n 's/^project(parallel_demo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "${output}" = "parallel-demo ${version}" ] || fail "run.sh --version printed: ${output}"
grep -q 'Linking CXX executable parallel-demo' "${work}/err" ||
    fail "the build's progress is not shown: $(cat "${work}/err")"
echo "run-check: mended, run.sh built and started the program: ${output}"
