#!/usr/bin/env bash
# Times whole runs of quendril beside the equivalent shell pipeline on the same generated board,
# and prints the ratios and peak memory.
#   bench/run_bench.sh [scale ...]      (default scales: 10000 1000000 10000000)
# Each scale N makes a caller log of N lines and a net-call log of N lines. Every run starts from
# a fresh copy of the generated board; the copy is not timed. Figures are medians of 3 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scales=("$@")
[ ${#scales[@]} -eq 0 ] && scales=(10000 1000000 10000000)

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The shell's way: move the net calls, keep the rest without empty lines, sort numerically from
# character 3 (the field separator \001 never occurs, so the whole line is field 1).
pipeline='grep -F @ DATA/CALLERS.LST >> DATA/NETCALLS.LST;
grep -v -F @ DATA/CALLERS.LST | grep -v -x -e "" -e "$(printf "\r")" > DATA/CALLERS.NEW || true;
mv DATA/CALLERS.NEW DATA/CALLERS.LST;
LC_ALL=C sort -s -n -t "$(printf "\001")" -k 1.3 DATA/NETCALLS.LST > DATA/NETCALLS.NEW;
mv DATA/NETCALLS.NEW DATA/NETCALLS.LST'

median() { sort -n | sed -n 2p; }

measure() {  # measure <command...>: prints "<median seconds> <median peak KiB>"
    local times=() peaks=()
    for _ in 1 2 3; do
        rm -rf "$work/run" && cp -r "$work/board" "$work/run"
        read -r t p < <("$bin/measure_tool" "$work/run" "$@")
        times+=("$t"); peaks+=("$p")
    done
    echo "$(printf '%s\n' "${times[@]}" | median) $(printf '%s\n' "${peaks[@]}" | median)"
}

printf '%-10s %10s %10s %8s %12s %12s %8s\n' lines quendril/s shell/s ratio quendril-KiB shell-KiB log-MiB
for n in "${scales[@]}"; do
    rm -rf "$work/board"
    "$bin/generate_logs_tool" "$work/board" "$n" "$n" 1
    size=$(( $(stat -c %s "$work/board/DATA/NETCALLS.LST") / 1048576 ))
    read -r qt qp < <(measure "$PWD/$bin/quendril")
    read -r st sp < <(measure sh -c "$pipeline")
    ratio=$(awk -v a="$st" -v b="$qt" 'BEGIN { printf "%.2f", a / b }')
    printf '%-10s %10s %10s %7sx %12s %12s %8s\n' "$n" "$qt" "$st" "$ratio" "$qp" "$sp" "$size"
done
echo "ratio = shell time / quendril time (above 1: quendril is faster)"
