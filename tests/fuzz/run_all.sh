#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a fixed time, each from a fresh
# copy of its seed corpus in tests/fuzz/corpus/<target>/, then runs the built programs
# over the grown corpora (differential.sh). Exits non-zero when any target finds a
# crash, undefined behaviour, a failed check, a leak, a hang or runaway memory, or when
# a program differs from another way of running it or from the reference.
#
#   tests/fuzz/run_all.sh [SECONDS]
#
#   SECONDS / FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS               targets run side by side (default: all of them, at most
#                           one per processor)
#   FUZZ_FORK               when set, each target runs as that many libFuzzer
#                           processes at once (-fork), for a longer campaign
#   FUZZ_TARGETS            the targets to run (default: every one built)
#   FUZZ_BUILD_DIR          build directory (default build-fuzz, the fuzz preset's)
#   FUZZ_DIFF_SECONDS       time for the programs' differential run over the grown
#                           corpora afterwards (differential.sh; default 60, 0 skips it)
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

# The longest input each target is given. Inputs grow to it at once (-len_control=0):
# with gradual growth, and in -fork mode where each job is capped at the largest input
# of its corpus, a long campaign never left the sizes of its seeds. A built target
# missing here runs with default_max_len, and is named in the summary.
declare -A max_len=(
  [fuzz_sift]=65536              # blocks of every size around the vector widths
  [fuzz_unpack]=65536            # many blocks and output rooms
  [fuzz_roundtrip]=65536
  [fuzz_packref]=65536
  [fuzz_parallel]=$((2 * 1024 * 1024 + 64))      # crosses pieces of a mebibyte
  [fuzz_unpack_pieces]=$((256 * 1024 + 64))     # several pieces of 64 KiB
  [fuzz_overlapped]=64           # header and plans only: the sizes come from them
  [fuzz_engine]=8192             # repeated into files of up to 12 MiB by the target
)
default_max_len=65536

targets=()
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for bin in "$build"/fuzz/fuzz_*; do
    if [[ -f $bin && -x $bin ]]; then targets+=("$(basename "$bin")"); fi
  done
fi
((${#targets[@]})) || { echo "no fuzz targets built in $build/fuzz" >&2; exit 1; }
cpus=$(nproc)
jobs=${FUZZ_JOBS:-$((${#targets[@]} < cpus ? ${#targets[@]} : cpus))}

run_target() {
  local t=$1 dir=$run_dir/$1 seeds=tests/fuzz/corpus/${1#fuzz_}
  mkdir -p "$dir/corpus"
  [[ -d $seeds ]] && cp "$seeds"/* "$dir/corpus/"
  local rc=0 extra=()
  [[ -n ${FUZZ_FORK:-} ]] && extra=(-fork="$FUZZ_FORK")
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -len_control=0 -max_len="${max_len[$t]:-$default_max_len}" "${extra[@]}" \
    -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/status"
}

# "cov/ft" at the log's first and last report of them, e.g. "312/800 -> 420/1500".
coverage() {
  local first last
  first=$(grep -m1 -o 'cov: [0-9]* ft: [0-9]*' "$1" | awk '{print $2 "/" $4}')
  last=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$1" | tail -n 1 | awk '{print $2 "/" $4}')
  echo "${first:--} -> ${last:--}"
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
printf '%-18s %14s %8s %24s  %s\n' target executions seconds 'cov/ft start -> end' result
for t in "${targets[@]}"; do
  dir=$run_dir/$t
  # In -fork mode every job prints its own figures: they add up.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" |
    awk '{s += $1} END {print s + 0}')
  if [[ -n ${FUZZ_FORK:-} ]]; then
    forked=$(grep -o '^#[0-9]*: cov' "$dir/log" | tail -n 1 | tr -dc 0-9)
    runs=${forked:-$runs}
  fi
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -n 1)
  took=${took:--}
  total=$((total + runs))
  findings=$(find "$dir" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
    sort)
  rc=$(cat "$dir/status")
  if [[ $rc == 0 && -z $findings ]]; then
    note=ok
    [[ -z ${max_len[$t]:-} ]] && note="ok (no max_len of its own in run_all.sh: $default_max_len)"
    printf '%-18s %14s %8s %24s  %s\n' "$t" "$runs" "$took" "$(coverage "$dir/log")" "$note"
  else
    failed=1
    printf '%-18s %14s %8s %24s  %s\n' "$t" "$runs" "$took" "$(coverage "$dir/log")" \
      "FAILED (status $rc)"
    sed -n '/==[0-9]*==ERROR\|check failed\|runtime error\|deadly signal\|ALARM\|out-of-memory/,+25p' \
      "$dir/log" | head -n 40 || true  # head's early exit may end sed with SIGPIPE
    for f in $findings; do
      echo "  input kept: $f (reproduce: $build/fuzz/$t $f)"
    done
  fi
done
printf '%-18s %14s\n' total "$total"
echo "== fuzzing took $((SECONDS - start)) s; logs in $run_dir"

diff_seconds=${FUZZ_DIFF_SECONDS:-60}
if ((diff_seconds > 0)); then
  corpora=()
  for t in "${targets[@]}"; do corpora+=("$run_dir/$t/corpus"); done
  FUZZ_DIFF_SECONDS=$diff_seconds bash tests/fuzz/differential.sh "$build" "${corpora[@]}" ||
    failed=1
fi
exit "$failed"
