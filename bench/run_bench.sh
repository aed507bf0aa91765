#!/usr/bin/env bash
# Times whole runs of quendril beside the shell's way of doing the same (its durable form and its
# plain one) and beside the disk's floor on the same generated boards, and prints one row per
# board, size and set of processors: the medians, their ratios and the peak memory.
#   bench/run_bench.sh [lines ...]                 (default: 1000000 10000000)
#   RUNS=9 CORESETS="6 6,7 6-9" bench/run_bench.sh 1000000
#   BOARDS="sort split nightly" QUENDRIL=path/to/quendril bench/run_bench.sh 1000000
#   OTHERS="old=/tmp/quendril-old" bench/run_bench.sh 1000000   (other builds, timed beside it)
# CORESETS lists the processor sets, each a taskset list; every command of a row is pinned to
# that set (default: one row on whatever processors the host gives). Boards (generate_logs_tool,
# lines of 95 characters): "sort" (a NETCALLS.LST of N net calls in no order), "split" (a
# CALLERS.LST of N lines, all net calls but 300 kept ones) and "nightly" (a sorted NETCALLS.LST of
# N lines and 1,000 new calls).
# Before the rows of a board, one run of quendril on it must leave every call of the board once
# and NETCALLS.LST in order, and must not stop at the 500th kept call.
# The peers, run in the board's directory:
#   sort board:  LC_ALL=C sort -s -n -t $'\x01' -k1.3 of NETCALLS.LST into a new file, renamed over
#                it (the field separator \001 never occurs: the whole line is field 1, keyed from
#                its third character on);
#   the others:  grep -F @ appended to NETCALLS.LST, grep -v for the rest into a new CALLERS.LST
#                without empty lines, renamed over it, then the sort above.
# The durable peer syncs every file it wrote before its rename and the directory after it, as
# quendril does; the plain one leaves that to the system. The floor reads the input, writes a
# file of quendril's output size, syncs it and renames it. Runs are interleaved, each from a
# fresh copy of the board synced to the disk (the copy is not timed); figures are medians, and
# the ratios the medians of each round's ratios. Each build named in OTHERS (name=path, separated
# by spaces) runs in the same rounds and adds a column: quendril's time over that build's.
set -euo pipefail
cd "$(dirname "$0")/.."
scales=("$@")
[ ${#scales[@]} -eq 0 ] && scales=(1000000 10000000)
runs=${RUNS:-9}
boards=${BOARDS:-"sort split nightly"}
read -r -a coresets <<< "${CORESETS:-any}"
read -r -a others <<< "${OTHERS:-}"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build-bench
quendril=${QUENDRIL:-$bin/quendril}
work=$(mktemp -d "${TMPDIR:-/tmp}/quendril-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The shell's way, plain and durable ("sync FILE" makes that file durable, "sync DIR" the
# directory's entries).
key='-t "$(printf "\001")" -k 1.3'
sort_plain="LC_ALL=C sort -s -n $key DATA/NETCALLS.LST > DATA/NETCALLS.NEW;
mv DATA/NETCALLS.NEW DATA/NETCALLS.LST"
sort_durable="LC_ALL=C sort -s -n $key DATA/NETCALLS.LST > DATA/NETCALLS.NEW;
sync DATA/NETCALLS.NEW; mv DATA/NETCALLS.NEW DATA/NETCALLS.LST; sync DATA"
split_plain='grep -F @ DATA/CALLERS.LST >> DATA/NETCALLS.LST;
grep -v -F @ DATA/CALLERS.LST | grep -v -x -e "" -e "$(printf "\r")" > DATA/CALLERS.NEW || true;
mv DATA/CALLERS.NEW DATA/CALLERS.LST;'
split_durable='grep -F @ DATA/CALLERS.LST >> DATA/NETCALLS.LST; sync DATA/NETCALLS.LST;
grep -v -F @ DATA/CALLERS.LST | grep -v -x -e "" -e "$(printf "\r")" > DATA/CALLERS.NEW || true;
sync DATA/CALLERS.NEW; mv DATA/CALLERS.NEW DATA/CALLERS.LST; sync DATA;'

# lines_of <board>: the lines of both its logs that are not empty, sorted.
lines_of() { cat "$1/DATA"/*.LST | tr -d '\r' | grep -v -x '' | LC_ALL=C sort; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# paired <a.times> <b.times>: the median of the rounds' ratios of their first columns.
paired() { paste -d' ' "$1" "$2" | awk '{ print $1 / $3 }' | median | xargs printf '%.2f'; }

# run_once <name> <command...>: one timed run from a fresh copy; appends "<seconds> <KiB>".
run_once() {
    local name=$1
    shift
    rm -rf "$work/run" && cp -r "$work/board" "$work/run" && sync
    "$bin/measure_tool" "$work/run" "${pin[@]}" "$@" >> "$work/$name.times"
}

header() {
    printf '%-8s %-9s %-6s %8s %8s %8s %8s %8s %8s %8s %9s %7s' board lines procs quendril \
        durable plain floor q/durable q/plain q/floor peak-MiB peak/in
    for other in "${others[@]}"; do printf ' %10s' "q/${other%%=*}"; done
    printf '\n'
}
header
for n in "${scales[@]}"; do
    for board in $boards; do
        rm -rf "$work/board"
        "$bin/generate_logs_tool" "$work/board" "$board" "$n" 1
        input=0
        for log in "$work/board/DATA"/*.LST; do input=$((input + $(stat -c %s "$log"))); done
        # The output size the floor writes: what quendril leaves in both logs.
        rm -rf "$work/run" && cp -r "$work/board" "$work/run"
        (cd "$work/run" && "$quendril" > "$work/report")
        if grep -q "500 call maximum" "$work/report"; then
            echo "the $board board stops at the 500th kept call: not the board to time" >&2
            exit 1
        fi
        # The run must do the work the row names: every call of the board once in the logs it
        # leaves (the empty lines of the caller log dropped), NETCALLS.LST in order.
        if ! cmp -s <(lines_of "$work/board") <(lines_of "$work/run") ||
            ! sh -c "LC_ALL=C sort -c -s -n $key \"\$1\"" sh "$work/run/DATA/NETCALLS.LST"; then
            echo "the $board board's run did not leave every call once, in order" >&2
            exit 1
        fi
        output=0
        for log in "$work/run/DATA"/*.LST; do output=$((output + $(stat -c %s "$log"))); done
        durable="$split_durable$sort_durable" plain="$split_plain$sort_plain"
        [ "$board" = sort ] && durable=$sort_durable plain=$sort_plain
        for cores in "${coresets[@]}"; do
            pin=()
            [ "$cores" != any ] && pin=(taskset -c "$cores")
            rm -f "$work"/*.times
            for _ in $(seq "$runs"); do
                run_once quendril "$quendril"
                run_once durable sh -c "$durable"
                run_once plain sh -c "$plain"
                run_once floor "$bin/floor_tool" "$output" DATA/NETCALLS.LST DATA/CALLERS.LST
                for other in "${others[@]}"; do run_once "other-${other%%=*}" "${other#*=}"; done
            done
            qp=$(cut -d' ' -f2 "$work/quendril.times" | median)
            printf '%-8s %-9s %-6s %8s %8s %8s %8s %8s %8s %8s %9s %7s' "$board" "$n" "$cores" \
                "$(cut -d' ' -f1 "$work/quendril.times" | median)" \
                "$(cut -d' ' -f1 "$work/durable.times" | median)" \
                "$(cut -d' ' -f1 "$work/plain.times" | median)" \
                "$(cut -d' ' -f1 "$work/floor.times" | median)" \
                "$(paired "$work/quendril.times" "$work/durable.times")" \
                "$(paired "$work/quendril.times" "$work/plain.times")" \
                "$(paired "$work/quendril.times" "$work/floor.times")" \
                "$((qp / 1024))" "$(ratio "$((qp * 1024))" "$input")"
            for other in "${others[@]}"; do
                printf ' %10s' "$(paired "$work/quendril.times" "$work/other-${other%%=*}.times")"
            done
            printf '\n'
        done
    done
done
echo "procs: the processors every command of the row ran on (taskset), or any"
echo "q/durable, q/plain, q/floor: quendril's wall time over the peer's and the floor's, the median"
echo "of each round's ratio (below 1: quendril is faster); peak/in: quendril's peak resident memory"
echo "over the size of the logs it was given; q/NAME: quendril's time over the build NAME's"
