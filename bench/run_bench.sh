#!/usr/bin/env bash
# Times whole runs of quendril beside a peer command and beside the floor on the same generated
# boards, and prints the ratios and peak memory.
#   bench/run_bench.sh [scale ...]        (default scales: 1000000 10000000)
#   RUNS=9 BOARDS="sort split nightly" QUENDRIL=path/to/quendril bench/run_bench.sh 1000000
#   CORES=0,1 bench/run_bench.sh 1000000    (every command pinned to those processors)
# Boards (see generate_logs_tool): "sort" (a NETCALLS.LST of N unsorted net calls), "split" (a
# CALLERS.LST of N lines, nearly all net calls) and "nightly" (a sorted NETCALLS.LST of N lines
# and 1,000 new calls). Peers: LC_ALL=C sort -s -n keyed from character 3 for the sort board,
# the grep and sort pipeline below for the others. The floor reads the input, writes a file of
# quendril's output size, syncs it and renames it. Runs are interleaved; every run starts from a
# fresh copy of the board, synced to the disk (the copy is not timed). Figures are medians.
set -euo pipefail
cd "$(dirname "$0")/.."
scales=("$@")
[ ${#scales[@]} -eq 0 ] && scales=(1000000 10000000)
runs=${RUNS:-9}
boards=${BOARDS:-"sort split nightly"}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build-bench
quendril=${QUENDRIL:-$bin/quendril}
work=$(mktemp -d "${TMPDIR:-/tmp}/quendril-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The shell's way: move the net calls, keep the rest without empty lines, sort numerically from
# character 3 (the field separator \001 never occurs, so the whole line is field 1).
sort_only='LC_ALL=C sort -s -n -t "$(printf "\001")" -k 1.3 DATA/NETCALLS.LST > DATA/NETCALLS.NEW;
mv DATA/NETCALLS.NEW DATA/NETCALLS.LST'
pipeline='grep -F @ DATA/CALLERS.LST >> DATA/NETCALLS.LST;
grep -v -F @ DATA/CALLERS.LST | grep -v -x -e "" -e "$(printf "\r")" > DATA/CALLERS.NEW || true;
mv DATA/CALLERS.NEW DATA/CALLERS.LST;'"$sort_only"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# run_once <name> <command...>: one timed run from a fresh copy; appends "<seconds> <KiB>".
run_once() {
    local name=$1
    shift
    rm -rf "$work/run" && cp -r "$work/board" "$work/run" && sync
    "$bin/measure_tool" "$work/run" "${pin[@]}" "$@" >> "$work/$name.times"
}

printf '%-8s %-9s %9s %9s %9s %9s %9s %11s %9s\n' board lines quendril peer floor q/peer \
    q/floor peak-MiB peak/input
for n in "${scales[@]}"; do
    for board in $boards; do
        rm -rf "$work/board" "$work"/*.times
        "$bin/generate_logs_tool" "$work/board" "$board" "$n" 1
        input=0
        for log in "$work/board/DATA"/*.LST; do input=$((input + $(stat -c %s "$log"))); done
        # The output size the floor writes: what quendril leaves in both logs.
        rm -rf "$work/run" && cp -r "$work/board" "$work/run"
        (cd "$work/run" && "$quendril" > /dev/null)
        output=0
        for log in "$work/run/DATA"/*.LST; do output=$((output + $(stat -c %s "$log"))); done
        peer=$pipeline
        [ "$board" = sort ] && peer=$sort_only
        for _ in $(seq "$runs"); do
            run_once quendril "$quendril"
            run_once peer sh -c "$peer"
            run_once floor "$bin/floor_tool" "$output" DATA/NETCALLS.LST DATA/CALLERS.LST
        done
        qt=$(cut -d' ' -f1 "$work/quendril.times" | median)
        qp=$(cut -d' ' -f2 "$work/quendril.times" | median)
        pt=$(cut -d' ' -f1 "$work/peer.times" | median)
        ft=$(cut -d' ' -f1 "$work/floor.times" | median)
        printf '%-8s %-9s %9s %9s %9s %9s %9s %11s %9s\n' "$board" "$n" "$qt" "$pt" "$ft" \
            "$(ratio "$qt" "$pt")" "$(ratio "$qt" "$ft")" "$((qp / 1024))" \
            "$(ratio "$((qp * 1024))" "$input")"
    done
done
[ -n "${CORES:-}" ] && echo "every command ran on processors $CORES"
echo "q/peer, q/floor: quendril's wall time over the peer's and the floor's (below 1: quendril is faster)"
echo "peak/input: quendril's peak resident memory over the size of the logs it was given"
