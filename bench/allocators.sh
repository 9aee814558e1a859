#!/usr/bin/env bash
# The program's allocators side by side: the release build with jemalloc
# (build/release) and with the C library's malloc (build/release-system),
# and jemalloc once more with its own decay of freed pages (10 s) instead of
# the program's immediate release. Each run is the program as a user starts
# it, one fresh process:
#   opt1-15, opt1-4, opt1-2  option 1's first run (serial, then parallel) on
#                            the first 15, 4 or 2 CPUs of this process's set
#   scaling                  option 1 with --scaling on all of them
#   opt3                     option 3 on all of them
# Before each timed process another touches and frees a few GiB, so that no
# run finds pages the one before it left. The runs go in a random order, from
# a seed that is printed, round after round; the summary gives each row's
# median with its minimum and maximum. Every run's answers are checked.
#
#   bash bench/allocators.sh [--rounds N] [--number N] [--cases LIST]
#                            [--variants LIST] [--warm-gib N] [--seed N]
#                            [--out FILE]
#
#   --rounds N     runs of every case and variant (default 7)
#   --number N     option 1's number (default 1000000000)
#   --cases LIST   e.g. opt1-15,opt3 (default all five)
#   --variants L   of jemalloc, jemalloc-decay, system (default all)
#   --warm-gib N   memory touched before each run (default 6)
#   --seed N       the order's seed (default: from the clock)
#   --out FILE     every sample, one a line (default build/allocators.tsv)
#
# A smoke run: bash bench/allocators.sh --rounds 1 --number 10000000
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=7
number=1000000000
cases=opt1-15,opt1-4,opt1-2,scaling,opt3
variants=jemalloc,jemalloc-decay,system
warm_gib=6
seed=$(date +%s)
out=build/allocators.tsv
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2 ;;
    --number) number=$2 ;;
    --cases) cases=$2 ;;
    --variants) variants=$2 ;;
    --warm-gib) warm_gib=$2 ;;
    --seed) seed=$2 ;;
    --out) out=$2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    esac
    shift 2
done

source scripts/packages.sh
bash scripts/install-deps.sh "${program_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"

cmake --preset release > /dev/null
cmake --build --preset release --target parallel-demo > /dev/null
cmake --preset release -B build/release-system -DPROGRAM_ALLOCATOR=system > /dev/null
cmake --build build/release-system --target parallel-demo > /dev/null
if ! ldd build/release/parallel-demo | grep -q libjemalloc; then
    echo "build/release/parallel-demo is not linked with jemalloc" >&2
    exit 1
fi

# bench/warm touches and frees memory before each timed process, on the CPUs
# that process gets, so that no run finds pages the one before it left.
warm=build/release/bench/warm
cmake --build --preset release --target warm > /dev/null

# The first N CPUs of this process's set, as a taskset list.
cpus_of_set() {
    taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- -v want="$1" '
        { last = NF == 2 ? $2 : $1; for (c = $1; c <= last; ++c) cpus[n++] = c }
        END { if (want > n) want = n; for (i = 0; i < want; ++i) printf "%s%s", (i ? "," : ""), cpus[i] }'
}
all_cpus=$(cpus_of_set 100000)
set_size=$(tr ',' '\n' <<< "${all_cpus}" | wc -l)
if [ "${set_size}" -lt 15 ]; then
    echo "note: this process may use ${set_size} CPUs; opt1-15 runs on all of them" >&2
fi

# Option 1's answer for the number, to check each run against.
multiples=$((number / 7))
expected_sum=$((multiples * (multiples + 1) / 2 * 7))

# One run of a case with a variant: prints "metric value" lines, or fails.
run_case() {
    local case=$1 variant=$2
    local program=build/release/parallel-demo
    local -a environment=()
    case ${variant} in
    jemalloc) ;;
    jemalloc-decay) environment=(MALLOC_CONF=dirty_decay_ms:10000) ;;
    system) program=build/release-system/parallel-demo ;;
    *) echo "unknown variant ${variant}" >&2; return 1 ;;
    esac
    local cpus=${all_cpus} output
    case ${case} in
    opt1-15 | opt1-4 | opt1-2) cpus=$(cpus_of_set "${case#opt1-}") ;;
    esac
    taskset -c "${cpus}" "${warm}" $((warm_gib * 1024)) > /dev/null
    case ${case} in
    opt1-*)
        output=$(env "${environment[@]}" taskset -c "${cpus}" "${program}" --option 1 \
            --number "${number}")
        awk -v sum="${expected_sum}" -v count="${multiples}" '
            /^The sum is: / { sums[++s] = $4 }
            /^Which took / { gsub(/[^0-9]/, "", $3); took[++t] = $3 }
            /^Total numbers: / { counts[++c] = $3 }
            END {
                if (s != 2 || t != 2 || c != 2 || counts[1] != count || counts[2] != count ||
                    sums[1] != sums[2] || sums[1] != sum) exit 1
                print "serial_ms", took[1]; print "parallel_ms", took[2]
            }' <<< "${output}"
        ;;
    scaling)
        output=$(env "${environment[@]}" taskset -c "${cpus}" "${program}" --option 1 \
            --number "${number}" --scaling)
        grep -q 'every result equal to the serial one' <<< "${output}" || return 1
        awk '/^Serial run: / { print "serial_ms", $3 }
             /^threads/ { table = 1; next }
             table && NF == 0 { table = 0 }
             table { print "threads_" $1 "_ms", $2 }' <<< "${output}"
        ;;
    opt3)
        output=$(env "${environment[@]}" taskset -c "${cpus}" "${program}" --option 3)
        awk '/execution took :/ { v = $0; sub(/.*took :/, "", v); sub(/ms.*/, "", v)
                                  took[++t] = v }
             /^(Even sum|Odd sum|Primes count):/ { values[++n] = $0 }
             END {
                 if (t != 2 || n != 6) exit 1
                 for (i = 1; i <= 3; ++i) if (values[i] != values[i + 3]) exit 1
                 print "serial_ms", took[1]; print "parallel_ms", took[2]
             }' <<< "${output}"
        ;;
    *) echo "unknown case ${case}" >&2; return 1 ;;
    esac
}

IFS=, read -r -a case_list <<< "${cases}"
IFS=, read -r -a variant_list <<< "${variants}"
mkdir -p "$(dirname "${out}")"
printf 'round\tcase\tvariant\tmetric\tvalue\n' > "${out}"
echo "seed ${seed}; ${rounds} rounds; option 1 to ${number}; CPUs ${all_cpus}; warm ${warm_gib} GiB"
echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2> /dev/null || echo unknown)"
RANDOM=${seed}
for round in $(seq 1 "${rounds}"); do
    # Every case and variant once, in an order drawn from the seed.
    runs=()
    for c in "${case_list[@]}"; do
        for v in "${variant_list[@]}"; do runs+=("${RANDOM} ${c} ${v}"); done
    done
    while read -r _ c v; do
        if ! samples=$(run_case "${c}" "${v}"); then
            echo "round ${round}: ${c} with ${v} failed or gave a wrong answer" >&2
            exit 1
        fi
        while read -r metric value; do
            printf '%s\t%s\t%s\t%s\t%s\n' "${round}" "${c}" "${v}" "${metric}" "${value}" >> "${out}"
        done <<< "${samples}"
        echo "round ${round}: ${c} ${v}: $(tr '\n' ' ' <<< "${samples}")"
    done < <(printf '%s\n' "${runs[@]}" | sort -n)
done

echo
echo "medians (min-max) in ms over ${rounds} rounds; seed ${seed}; samples in ${out}"
tail -n +2 "${out}" | sort -t $'\t' -k2,2 -k4,4V -k3,3 -k5,5g | awk -F'\t' '
    function flush() {
        if (n == 0) return
        median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        printf "%-8s %-16s %-15s %10.2f  (%.2f-%.2f)\n", kc, km, kv, median, v[1], v[n]
        n = 0
    }
    { key = $2 FS $4 FS $3
      if (key != last) { flush(); last = key; kc = $2; km = $4; kv = $3 }
      v[++n] = $5 }
    END { flush() }'
