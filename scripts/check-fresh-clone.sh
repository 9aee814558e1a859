#!/usr/bin/env bash
# Runs the full check as a newcomer's machine meets the project: on a clone of
# the committed HEAD (what is not committed is not in it), in a new directory
# that only its owner may enter, as a home directory is, with no standard
# input and CI=true. A missing install step or a test that needs the tree
# to be reachable by others shows here, not on the tree one works in.
#   bash scripts/check-fresh-clone.sh [--keep]   (--keep leaves the clone)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
case "${1:-}" in
    "") ;;
    --keep) keep=true ;;
    *)
        echo "usage: $0 [--keep]" >&2
        exit 2
        ;;
esac

place=$(mktemp -d)  # mode 0700
${keep} || trap 'rm -rf "${place}"' EXIT
git clone --quiet --no-hardlinks . "${place}/clone"
echo "== fresh clone of $(git rev-parse --short HEAD) in ${place} (mode $(stat -c %a "${place}"))"
cd "${place}/clone"
CI=true bash .ci/run < /dev/null
