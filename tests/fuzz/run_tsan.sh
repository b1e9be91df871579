#!/usr/bin/env bash
# Builds the fuzz-tsan preset and runs fuzz_engine under ThreadSanitizer for a fixed
# time from a fresh copy of its seeds; exits non-zero on a race, a failed check, a
# crash or a hang. For CI:
#
#   tests/fuzz/run_tsan.sh [SECONDS]     (default 300)
#
# The log, the grown corpus and any input that failed are left in
# build-fuzz-tsan/fuzz-run/fuzz_engine/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-300}
cmake --preset fuzz-tsan >/dev/null && cmake --build --preset fuzz-tsan --target fuzz_engine

dir=build-fuzz-tsan/fuzz-run/fuzz_engine
rm -rf "$dir"
mkdir -p "$dir/corpus"
cp tests/fuzz/corpus/engine/* "$dir/corpus/"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/fuzz/tsan_coverage.supp}
rc=0
build-fuzz-tsan/fuzz/fuzz_engine -max_total_time="$seconds" -timeout=60 -rss_limit_mb=8192 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
grep -E '^stat::number_of_executed_units|^Done' "$dir/log" || true
if ((rc != 0)); then
  sed -n '/WARNING: ThreadSanitizer\|check failed\|invariant broken\|deadly signal/,+30p' "$dir/log" | head -n 60 || true
  echo "fuzz_engine under ThreadSanitizer FAILED (status $rc); log in $dir/log" >&2
fi
exit "$rc"
