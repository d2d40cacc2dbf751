#!/usr/bin/env bash
# Runs every fuzzer that `make fuzz` built, all at once at the lowest priority, each for
# FUZZ_SECONDS (default 60) on its own corpus under build/fuzz/runs/<name>, seeded from
# fuzz/corpus/<name> and with its dictionary when there is one. Prints each one's executions and
# coverage; fails when one of them found a crash (the input is kept beside its log).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD:-build}/fuzz"
seconds="${FUZZ_SECONDS:-60}"
runs="$build/runs"

pids=()
names=()
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin" _fuzz)"
  dir="$runs/$name"
  mkdir -p "$dir/corpus"
  args=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$dir/")
  dict="$root/fuzz/$name.dict"
  [ -f "$dict" ] || dict="$root/fuzz/${name%%_*}.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  corpora=("$dir/corpus")
  [ -d "$root/fuzz/corpus/$name" ] && corpora+=("$root/fuzz/corpus/$name")
  nice -n 19 "$bin" "${args[@]}" "${corpora[@]}" >"$dir/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
[ ${#pids[@]} -gt 0 ] || { echo "fuzz: nothing built in $build/fuzz" >&2; exit 1; }

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  log="$runs/$name/log"
  status=0
  wait "${pids[$i]}" || status=$?
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  printf '%-16s %ss  executions %-10s %s\n' "$name" "$seconds" "${execs:-?}" \
    "$(sed -E 's/^#[0-9]+ +[A-Z]+ +//; s/ +exec\/s.*//' <<<"$last")"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $name failed (status $status), see $log" >&2
  fi
done
exit "$failed"
