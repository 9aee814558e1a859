#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing, so
# that a machine that has them all installs nothing and asks no archive.
#
# A name counts as there when that package is installed, when an installed
# package provides it, or, for a library's metapackage (a name ending in -dev,
# such as libc++-dev), when a versioned package of the name is installed
# (libc++-14-dev): such a metapackage holds nothing but the dependency on it.
# A tool's metapackage (clang) is not matched so, as it also installs the
# unversioned commands (clang++) that a versioned package lacks.
set -euo pipefail
shopt -s extglob

declare -A present=()
# A line per package: its state, its name, and the names it provides, whose
# versions ("a (= 1.0), b") are dropped.
while read -r status name provides; do
    [ "${status}" = installed ] || continue
    for known in ${name} ${provides}; do present[${known%%:*}]=1; done
done < <(dpkg-query -W -f='${db:Status-Status} ${Package} ${Provides}\n' 2> /dev/null |
    sed 's/ ([^)]*)//g; s/,//g')

there() {
    local name=$1 stem
    [ -n "${present[${name}]:-}" ] && return 0
    [[ ${name} == *-dev ]] || return 1
    stem=${name%-dev}
    for installed in "${!present[@]}"; do
        [[ ${installed} == "${stem}"-+([0-9.])-dev ]] && return 0
    done
    return 1
}

missing=()
for package in "$@"; do
    there "${package}" || missing+=("${package}")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing ${missing[*]}"
# sudo clears the environment, so the variable is set by env on its far side.
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > /dev/null
