#!/usr/bin/env bash
# Times two builds of quendril against each other on one generated board, interleaved: each
# round a fresh copy of the board, synced, for each binary in turn, the order swapped every
# round; prints each one's median wall time and peak memory and the median of the rounds'
# ratios (new / old: below 1, the new one is faster).
#   bench/compare.sh <new-quendril> <old-quendril> <board> <lines> [rounds]
#   CORES=6,7 bench/compare.sh build-bench/quendril /tmp/quendril-old split 1000000 15
#   ARGS=/NONUMSORT bench/compare.sh ...     (arguments given to both)
# The board is made by generate_logs_tool (seed 1) and kept under BOARDS (default: a temporary
# directory) for the next call with the same board and lines.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 4 ] || { sed -n '2,10p' "$0"; exit 2; }
new=$(realpath "$1") old=$(realpath "$2") board=$3 lines=$4 rounds=${5:-11}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
read -r -a args <<< "${ARGS:-}"
bin=$PWD/build-bench
[ -x "$bin/measure_tool" ] || { cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null; }
boards=${BOARDS:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quendril-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$boards" ] || boards=$work/boards
source_board=$boards/$board-$lines
[ -d "$source_board" ] || "$bin/generate_logs_tool" "$source_board" "$board" "$lines" 1

run_once() {  # run_once <binary> <times-file>
    rm -rf "$work/run" && cp -r "$source_board" "$work/run" && sync
    "$bin/measure_tool" "$work/run" "${pin[@]}" "$1" "${args[@]}" >> "$2"
}
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        run_once "$new" "$work/new.times"
        run_once "$old" "$work/old.times"
    else
        run_once "$old" "$work/old.times"
        run_once "$new" "$work/new.times"
    fi
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
nt=$(cut -d' ' -f1 "$work/new.times" | median)
ot=$(cut -d' ' -f1 "$work/old.times" | median)
np=$(cut -d' ' -f2 "$work/new.times" | median)
op=$(cut -d' ' -f2 "$work/old.times" | median)
ratio=$(paste -d' ' "$work/new.times" "$work/old.times" | awk '{ print $1 / $3 }' | median)
printf '%s %s cores=%s rounds=%s  new %ss %sMiB  old %ss %sMiB  new/old %.3f\n' "$board" \
    "$lines" "${CORES:-all}" "$rounds" "$nt" "$((np / 1024))" "$ot" "$((op / 1024))" "$ratio"
