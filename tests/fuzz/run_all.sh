#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a fixed time, each from a fresh
# copy of its seed corpus in tests/fuzz/corpus/<target>/. Exits non-zero when any target
# finds a crash, undefined behaviour, a failed check, a leak, a hang or runaway memory.
#
#   tests/fuzz/run_all.sh [SECONDS]
#
#   SECONDS / FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS               targets run side by side (default: all of them, at most
#                           one per processor)
#   FUZZ_BUILD_DIR          build directory (default build-fuzz, the fuzz preset's)
#
# Each target's log, grown corpus and any crashing input are left in
# <build dir>/fuzz-run/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD_DIR:-build-fuzz}

if [[ $build == build-fuzz ]]; then
  cmake --preset fuzz && cmake --build --preset fuzz
else
  cmake --preset fuzz -B "$build" && cmake --build "$build"
fi

# Freed memory is held back for use-after-free checks; the default of 256 MB puts a
# target at some 400 MB of rss within seconds. The blocks these targets free are small.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_dir=$build/fuzz-run
rm -rf "$run_dir"
mkdir -p "$run_dir"

targets=()
for bin in "$build"/fuzz/fuzz_*; do
  if [[ -f $bin && -x $bin ]]; then targets+=("$(basename "$bin")"); fi
done
((${#targets[@]})) || { echo "no fuzz targets built in $build/fuzz" >&2; exit 1; }
cpus=$(nproc)
jobs=${FUZZ_JOBS:-$((${#targets[@]} < cpus ? ${#targets[@]} : cpus))}

run_target() {
  local t=$1 dir=$run_dir/$1 seeds=tests/fuzz/corpus/${1#fuzz_}
  mkdir -p "$dir/corpus"
  [[ -d $seeds ]] && cp "$seeds"/* "$dir/corpus/"
  local rc=0 extra=()
  # The threaded loop's inputs must be able to cross a piece of a mebibyte.
  [[ $t == fuzz_parallel ]] && extra=(-max_len=$((2 * 1024 * 1024 + 64)))
  # The engine's inputs are repeated into files of up to 12 MiB by the target itself.
  [[ $t == fuzz_engine ]] && extra=(-max_len=8192)
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    "${extra[@]}" -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/status"
}

echo "== fuzzing ${targets[*]}: $seconds s each, $jobs at a time"
start=$SECONDS
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true
  done
  run_target "$t" &
done
wait

failed=0 total=0
printf '%-16s %14s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  dir=$run_dir/$t
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  runs=${runs:-0}
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -n 1)
  took=${took:--}
  total=$((total + runs))
  findings=$(find "$dir" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
    sort)
  rc=$(cat "$dir/status")
  if [[ $rc == 0 && -z $findings ]]; then
    printf '%-16s %14s %8s  %s\n' "$t" "$runs" "$took" ok
  else
    failed=1
    printf '%-16s %14s %8s  %s\n' "$t" "$runs" "$took" "FAILED (status $rc)"
    sed -n '/==[0-9]*==ERROR\|check failed\|runtime error\|deadly signal\|ALARM\|out-of-memory/,+25p' \
      "$dir/log" | head -n 40 || true  # head's early exit may end sed with SIGPIPE
    for f in $findings; do
      echo "  input kept: $f (reproduce: $build/fuzz/$t $f)"
    done
  fi
done
printf '%-16s %14s\n' total "$total"
echo "== fuzzing took $((SECONDS - start)) s; logs in $run_dir"
exit "$failed"
