#!/usr/bin/env bash
# The hostile memory cases run by hand, as root: option 1 under control-group
# memory limits on either side of what its runs need, with and without
# --scaling, and on 256 threads. Each run must either give the right answer
# or be refused up front ("too large"), never be killed or run out. The group
# is made under this shell's own memory group (the v1 hierarchy, or v2 where
# the memory controller is on it) and removed at the end.
#
#   sudo bash bench/memory_limits.sh [PROGRAM] [N] [THREADS] [LIMITS_MIB...]
#       defaults: build/release/parallel-demo, N = 3e8, 2 threads, limits
#       1200 1500 1700 1800 1900 2000 2100 2500 2700 MiB
set -uo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/release/parallel-demo}
n=${2:-300000000}
threads=${3:-2}
shift 3 2>/dev/null || shift $#
limits=("$@")
[ ${#limits[@]} -gt 0 ] || limits=(1200 1500 1700 1800 1900 2000 2100 2500 2700)

own_v1=$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)
if [ -n "${own_v1}" ] && [ -d /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory${own_v1%/}/limits-check-$$
    limit_file=memory.limit_in_bytes
    peak_file=memory.max_usage_in_bytes
    version=v1
else
    own_v2=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
    base=/sys/fs/cgroup
    [ -f "${base}/cgroup.controllers" ] || base=/sys/fs/cgroup/unified
    grep -qw memory "${base}${own_v2%/}/cgroup.controllers" 2>/dev/null ||
        { echo "no memory controller to limit a group with" >&2; exit 77; }
    group=${base}${own_v2%/}/limits-check-$$
    limit_file=memory.max
    peak_file=memory.peak
    version=v2
fi
mkdir "${group}" || exit 77
trap 'rmdir "${group}" 2>/dev/null' EXIT
[ "${version}" = v1 ] && echo 0 > "${group}/memory.swappiness" 2>/dev/null

expected_sum() {  # the sum of the multiples of 7 up to n
    local m=$(($1 / 7))
    echo $((7 * m * (m + 1) / 2))
}
sum=$(expected_sum "${n}")
echo "cgroup ${version}: ${group}; N = ${n}, sum ${sum}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
failures=0
run_case() {  # label, limit MiB, program arguments...
    local label=$1 limit=$2
    shift 2
    echo $((limit << 20)) > "${group}/${limit_file}"
    [ "${version}" = v1 ] && echo 0 > "${group}/memory.max_usage_in_bytes"
    local out status peak
    out=$(sh -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "${group}" "$@" 2>&1)
    status=$?
    peak=$(cat "${group}/${peak_file}" 2>/dev/null || echo 0)
    local verdict
    # Both runs' sums, or --scaling's word that every result equals the serial one.
    if [ ${status} -eq 0 ] && { [ "$(grep -c "The sum is: ${sum}" <<<"${out}")" -ge 2 ] ||
        grep -q "every result equal to the serial one" <<<"${out}"; }; then
        verdict=ran
    elif [ ${status} -eq 1 ] && grep -q "too large for this machine's memory" <<<"${out}"; then
        verdict=refused
    else
        verdict="FAILED (status ${status})"
        failures=$((failures + 1))
    fi
    printf '%-28s %5d MiB  %-18s peak %5d MiB\n' "${label}" "${limit}" "${verdict}" $((peak >> 20))
}
for limit in "${limits[@]}"; do
    run_case "option 1, ${threads} threads" "${limit}" \
        "${program}" --option 1 --number "${n}" --threads "${threads}"
    run_case "--scaling to ${threads}" "${limit}" \
        "${program}" --option 1 --number "${n}" --threads "${threads}" --scaling
done
# 256 threads' lists each may take huge pages beyond their length: a smaller N.
small=10000000
sum=$(expected_sum "${small}")
for limit in 60 150 300; do
    run_case "N = 1e7, 256 threads" "${limit}" \
        "${program}" --option 1 --number "${small}" --threads 256
    run_case "N = 1e7, --scaling to 256" "${limit}" \
        "${program}" --option 1 --number "${small}" --threads 256 --scaling
done
echo "failures: ${failures}"
[ ${failures} -eq 0 ]
