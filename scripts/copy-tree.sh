#!/usr/bin/env bash
# Copies the source tree as it stands into DIR, which must not exist: every
# file git tracks or would track (uncommitted changes and new files included),
# none of the builds or of what .gitignore leaves out.
#
#   bash scripts/copy-tree.sh DIR
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
target=$(realpath -m "$1")
cd "$(dirname "$0")/.."
mkdir "${target}"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "${file}" ] && printf '%s\0' "${file}"; done |
    tar --null -T - -cf - | tar -xf - -C "${target}"
