#!/usr/bin/env bash
# Opens --report pages in real browsers, offline, and checks what they made of
# them. For each page: headless Chromium loads it from the file system and
# must log no console message (a script error, a refused load); the DOM it
# rendered must hold a row per thread in each timeline, stretches covering
# the range exactly once, a thread-time split whose parts add up to all of it
# (each run with a parallel call), and the mark that the page's script ran to
# its end; --contrast's page instead a bar per way, each as long as its time.
#
#   bash tests/program/report-browser-check.sh [--program P] [--checker C]
#       [--screenshot PNG [--screenshot-args "ARGS"]] [--firefox] [--keep DIR]
#
# --program and --checker default to build/release's parallel-demo and
# report_check (built when missing). --screenshot saves Chromium's picture of
# the page of ARGS (default: --option 1 --number 1000000000). --firefox also
# has firefox-esr take a headless screenshot of each page, a second engine.
# Chromium is $CHROMIUM, or chromium on PATH, installed when missing (with
# REPORT_BROWSER_NO_INSTALL set, the script exits 77, ctest's skip, instead,
# or fails when REPORT_BROWSER_REQUIRED=1 as well).
set -euo pipefail
cd "$(dirname "$0")/../.."

program=build/release/parallel-demo
checker=build/release/tests/program/report_check
screenshot=
screenshot_args="--option 1 --number 1000000000"
firefox=false
keep=
while [ $# -gt 0 ]; do
    case "$1" in
    --program) program=$2; shift 2 ;;
    --checker) checker=$2; shift 2 ;;
    --screenshot) screenshot=$(realpath -m "$2"); shift 2 ;;
    --screenshot-args) screenshot_args=$2; shift 2 ;;
    --firefox) firefox=true; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: $0 [--program P] [--checker C] [--screenshot PNG] [--firefox] [--keep DIR]" >&2
       exit 2 ;;
    esac
done

if [ ! -x "${program}" ] || [ ! -x "${checker}" ]; then
    cmake --preset release > /dev/null
    cmake --build --preset release --target parallel-demo report_check > /dev/null
fi

chromium=${CHROMIUM:-$(command -v chromium || true)}
if [ -z "${chromium}" ]; then
    # Under ctest (REPORT_BROWSER_NO_INSTALL) nothing is installed: a missing
    # browser skips the test, or fails it where it is required (scripts/check.sh).
    if [ -n "${REPORT_BROWSER_NO_INSTALL:-}" ]; then
        if [ "${REPORT_BROWSER_REQUIRED:-0}" = 1 ]; then
            echo "report-browser-check: no Chromium, and it is required" >&2
            exit 1
        fi
        echo "report-browser-check: no Chromium (set CHROMIUM or install chromium); skipped"
        exit 77
    fi
    source scripts/packages.sh
    bash scripts/install-deps.sh "${browser_packages[@]}" >&2
    chromium=$(command -v chromium)
fi
if ${firefox}; then
    source scripts/packages.sh
    bash scripts/install-deps.sh "${second_browser_packages[@]}" >&2
fi

work=$(mktemp -d)
if [ -n "${keep}" ]; then mkdir -p "${keep}"; fi
trap 'rm -rf "${work}"' EXIT

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to sandbox as root
# Each start gets a new, empty profile, and nothing that would reach the network.
browse() {
    local profile
    profile=$(mktemp -d "${work}/profile.XXXXXX")
    "${chromium}" --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="${profile}" --enable-logging=stderr --v=0 "$@"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

failed=0
check_page() {
    local name=$1 threads=$2 split=$3
    shift 3
    local page="${work}/${name}.html"
    "${program}" "$@" --report "${page}" > "${work}/${name}.out"
    local start
    start=$(now)
    browse --dump-dom "file://${page}" > "${work}/${name}.dom.html" 2> "${work}/${name}.log"
    local took
    took=$(elapsed "${start}")
    local console
    console=$(grep -E ':CONSOLE[:(]|Refused to' "${work}/${name}.log" || true)
    local verdict
    if [ -n "${console}" ]; then
        verdict="console: ${console}"
    else
        local checks=(--script-ran)
        [ -n "${threads}" ] && checks+=(--threads "${threads}")
        [ "${split}" = split ] && checks+=(--thread-time)
        [ "${split}" = contrast ] && checks+=(--contrast)
        verdict=$("${checker}" "${work}/${name}.dom.html" "${checks[@]}" 2>&1) || true
    fi
    echo "${name}: $(stat -c %s "${page}") bytes, Chromium ${took} s: ${verdict}"
    case "${verdict}" in *": ok:"*) ;; *) failed=1 ;; esac
    if ${firefox}; then
        local profile
        profile=$(mktemp -d "${work}/firefox.XXXXXX")
        start=$(now)
        HOME="${profile}" timeout 120 firefox-esr --headless --no-remote --profile "${profile}" \
            --window-size=1200,1600 --screenshot "${work}/${name}.firefox.png" "file://${page}" \
            > "${work}/${name}.firefox.log" 2>&1 || true
        if [ -s "${work}/${name}.firefox.png" ]; then
            echo "${name}: firefox-esr screenshot in $(elapsed "${start}") s"
        else
            echo "${name}: firefox-esr made no screenshot:"
            cat "${work}/${name}.firefox.log"
            failed=1
        fi
    fi
    if [ -n "${keep}" ]; then cp "${work}/${name}".* "${keep}/"; fi
}

# name, threads each timeline must have, whether the page must split the
# thread-time (or is --contrast's page)
check_page option-1 "" split --option 1 --number 10000000
check_page option-2-on-4 4 split --option 2 --threads 4
check_page option-3-on-256 256 split --option 3 --threads 256
check_page option-1-no-call 3 "" --option 1 --number 1 --threads 3
check_page option-2-scaling "" split --option 2 --scaling --threads 3
check_page option-2-contrast "" contrast --option 2 --contrast --threads 3
check_page option-1-contrast-alone "" contrast --option 1 --number 100000 --contrast --threads 1

if [ -n "${screenshot}" ]; then
    # Written as run.html from its directory, so the page shows the command as typed.
    program_path=$(realpath "${program}")
    mkdir "${work}/shot"
    # shellcheck disable=SC2086 # the arguments are words
    (cd "${work}/shot" && "${program_path}" ${screenshot_args} --report run.html > /dev/null)
    browse --hide-scrollbars --window-size=1200,1500 --screenshot="${screenshot}" \
        "file://${work}/shot/run.html" > "${work}/shot.log" 2>&1
    [ -s "${screenshot}" ] || { cat "${work}/shot.log" >&2; failed=1; }
    echo "screenshot: ${screenshot}"
fi
if [ "${failed}" -ne 0 ]; then
    echo "report-browser-check: FAILED"
    exit 1
fi
echo "report-browser-check: every page passed"
