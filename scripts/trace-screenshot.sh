#!/usr/bin/env bash
# Opens a trace written by --trace in a real trace viewer, speedscope, in
# headless Chromium, and saves what it shows (the caller's thread; speedscope
# shows one thread at a time) as a PNG:
#   bash scripts/trace-screenshot.sh TRACE.json SHOT.png [WIDTHxHEIGHT]
# speedscope comes from npm into build/trace-viewer, which this script owns.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 TRACE.json SHOT.png [WIDTHxHEIGHT]" >&2
    exit 2
fi
# Made absolute, as the script moves to the repository, without a command
# substitution, which would drop a name's trailing line breaks.
case $1 in /*) trace=$1 ;; *) trace=${PWD}/$1 ;; esac
case $2 in /*) shot=$2 ;; *) shot=${PWD}/$2 ;; esac
size=${3:-1400x800}
cd "$(dirname "$0")/.."

source scripts/packages.sh
bash scripts/install-deps.sh "${browser_packages[@]}" "${trace_tool_packages[@]}" >&2
# npm may come with a Node.js that is not Debian's, which Debian's npm conflicts with.
command -v npm > /dev/null || bash scripts/install-deps.sh "${node_packages[@]}" >&2

viewer=build/trace-viewer
version=1.25.0
if [ ! -f "${viewer}/node_modules/speedscope/package.json" ] ||
    ! grep -q "\"version\": \"${version}\"" "${viewer}/node_modules/speedscope/package.json"; then
    mkdir -p "${viewer}"
    npm install --prefix "${viewer}" --no-audit --no-fund --silent "speedscope@${version}" >&2
fi
index=$(realpath "${viewer}/node_modules/speedscope/dist/release/index.html")

# speedscope loads a local file through a script that hands it the file's
# name and bytes, as its own command line does. The name goes in as a JSON
# string (ASCII, every quote and line break escaped), so no name is read as
# code; the bytes go in as base64.
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
printf 'speedscope.loadFileFromBase64(%s, "%s")\n' "$(jq -n -a --arg name "${trace##*/}" '$name')" \
    "$(base64 -w0 "${trace}")" > "${work}/profile.js"

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to sandbox as root
chromium --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars \
    --user-data-dir="${work}/profile" --window-size="${size/x/,}" --virtual-time-budget=10000 \
    --screenshot="${shot}" "file://${index}#localProfilePath=${work}/profile.js" \
    > "${work}/chromium.log" 2>&1 || { cat "${work}/chromium.log" >&2; exit 1; }
[ -s "${shot}" ] || { cat "${work}/chromium.log" >&2; exit 1; }
echo "${shot}"
