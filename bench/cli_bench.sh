#!/usr/bin/env bash
# The command line on a library of 500 feeds and 100,000 articles: `ls`, `export`, and the time
# from starting `serve` to its first answer. Goals: ls under 50 ms, first answer under 200 ms.
#   make bench && bash bench/cli_bench.sh        (BUILD=build/bench by default)
set -euo pipefail
BUILD=${BUILD:-build/bench}
CLI=$BUILD/src/larkspindle
MAKE_LIBRARY=$BUILD/bench/make_library
RUNS=${RUNS:-30}
for tool in "$CLI" "$MAKE_LIBRARY"; do
  [[ -x $tool ]] || { echo "missing $tool; run make bench first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/larkspindle-cli-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
lib=$work/library.db
"$MAKE_LIBRARY" "$lib"

now_us() { echo $(( $(date +%s%N) / 1000 )); }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

# Mean and best wall time of RUNS runs, output discarded.
time_command() {
  local label=$1; shift
  local total=0 best=
  "$@" > /dev/null  # warm the page cache
  for ((i = 0; i < RUNS; i++)); do
    local t0 t1
    t0=$(now_us); "$@" > /dev/null; t1=$(now_us)
    local d=$(( t1 - t0 ))
    total=$(( total + d ))
    if [[ -z $best || $d -lt $best ]]; then best=$d; fi
  done
  printf '%-34s mean %7s ms   best %7s ms   (%d runs)\n' "$label" \
    "$(ms $(( total / RUNS )))" "$(ms "$best")" "$RUNS"
}

# The floor: starting the program and its shared libraries, with no library opened.
time_command "--version (process start)" "$CLI" --version
time_command "ls" "$CLI" --db "$lib" ls
time_command "export" "$CLI" --db "$lib" export
printf '%-34s %d lines, %d bytes\n' "  (ls output)" "$("$CLI" --db "$lib" ls | wc -l)" "$("$CLI" --db "$lib" ls | wc -c)"
printf '%-34s %d bytes\n' "  (export output)" "$("$CLI" --db "$lib" export | wc -c)"

# serve: from the start of the process to the first answer, the page a browser asks for first.
total=0 best=
for ((i = 0; i < RUNS; i++)); do
  fifo=$work/out.$i
  mkfifo "$fifo"
  t0=$(now_us)
  "$CLI" --db "$lib" serve --port 0 > "$fifo" &
  pid=$!
  exec 3< "$fifo"
  read -r line <&3
  address=${line##* }
  code=$(curl -s -o /dev/null -w '%{http_code}' "$address/")
  t1=$(now_us)
  kill -INT "$pid"; wait "$pid"; exec 3<&-
  [[ $code == 200 ]] || { echo "serve answered $code" >&2; exit 1; }
  d=$(( t1 - t0 ))
  total=$(( total + d ))
  if [[ -z $best || $d -lt $best ]]; then best=$d; fi
done
printf '%-34s mean %7s ms   best %7s ms   (%d runs)\n' "serve: start to first answer" \
  "$(ms $(( total / RUNS )))" "$(ms "$best")" "$RUNS"
