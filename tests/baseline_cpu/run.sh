#!/usr/bin/env bash
# The whole suite on a processor that has SSE2 but no POPCNT, BMI or AVX: a Core 2, as
# qemu-user emulates it. Every test program runs under the emulator, and every program of
# the build that a test starts runs under it too (TOOLS_TEST_EMULATOR, tests/support/run.h).
# Nothing built for AVX2 may then reach a baseline path, and each kernel's entry point
# must pick SSE2 (kernel_choice_test, whose line is checked here as well).
#
#   tests/baseline_cpu/run.sh [BUILD_TYPE...]    (default: Release Debug)
#
# A Release run uses the default preset's build/ (built when missing); a Debug one its own
# build-baseline-debug/, where the tests labelled `long` (gigabytes through the kernels,
# minutes under the emulator unoptimised) are left out.
#
# Left out everywhere, as they look at what qemu-user does not emulate: the named-output
# tests that read a program's signal dispositions from /proc/PID/status (which shows the
# emulator's own handlers), and the dealer test that collects the players it leaves
# behind as a child subreaper (prctl PR_SET_CHILD_SUBREAPER fails under qemu-user).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/quietly.sh  # build output shown only when the build fails

types=("$@")
((${#types[@]})) || types=(Release Debug)
cpu=Conroe
qemu=$(command -v qemu-x86_64 || command -v qemu-x86_64-static) || {
  echo "needs qemu-x86_64 (qemu-user)" >&2
  exit 1
}
emulator="$qemu -cpu $cpu"
skipped=-NamedOutput.ASignalInheritedAsIgnoredStaysIgnored:NamedOutput.FiltersKeepEveryInheritedDisposition
skipped+=:Dealer.ForkFailureEndsTheDealerAndLeavesThePlayersPlaying
# /proc/self/status names the emulator, and qemu reports a bus error it passes on itself.
skipped+=:MappedInput.AFileOfSizeZeroIsReadAsAPipeIs:MappedInput.ABusErrorFromElsewhereKeepsItsDefaultAction
jobs=${BASELINE_JOBS:-$(nproc)}
# No test may hang the stage: each one, with the programs it starts, is stopped after this
# many seconds and then fails; a few times the longest any took emulated, unoptimised
# (tests/README.md, "Time bounds").
test_seconds=300

failed=0
for type in "${types[@]}"; do
  start=$SECONDS
  if [[ $type == Release ]]; then
    dir=build
    [[ -f $dir/build.ninja ]] || quietly cmake --preset default
  else
    dir=build-baseline-$(tr '[:upper:]' '[:lower:]' <<<"$type")
    quietly cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTOOLS_WERROR=ON \
      -DTOOLS_BENCH=OFF
  fi
  quietly cmake --build "$dir"
  # Every test of every program: the label `long` is left out of all but the Release run.
  exclude=()
  [[ $type == Release ]] || exclude=(-LE long)
  mapfile -t programs < <(ctest --test-dir "$dir" "${exclude[@]}" -N -V |
    awk '$2 == "Test" && $3 == "command:" && !seen[$4]++ { print $4 }')
  log=$dir/baseline-cpu
  rm -rf "$log"
  mkdir -p "$log"
  # One emulated process a test, so that the stage takes as long as its slowest test,
  # not as its slowest program. The lists come from the programs run natively.
  for p in "${programs[@]}"; do
    "$p" --gtest_list_tests | awk -v p="$p" '
      /^[^ ]/ { suite = $1; next }
      { print p "\t" suite $1 }'
  done | LOG=$log SKIPPED=$skipped SECONDS_EACH=$test_seconds TOOLS_TEST_EMULATOR="$emulator" \
    xargs -P "$jobs" -d '\n' -n 1 \
    sh -c 'p=${1%%	*} t=${1#*	}; out="$LOG/$(basename "$p").$(printf %s "$t" | tr / _).log"
      timeout -k 10 "$SECONDS_EACH" \
        $TOOLS_TEST_EMULATOR "$p" --gtest_brief=1 --gtest_filter="$t$SKIPPED" >"$out" 2>&1 ||
        { echo "FAILED: $p $t"; cat "$out"; exit 1; }' _ || failed=1
  choice=$(cat "$log"/kernel_choice_test.*.log | grep -h '^processor:' | head -1 || true)
  echo "== $type on $cpu: $choice"
  [[ $choice == *"pack_block: sse2, unpack_block: sse2, sift_even: sse2" ]] || {
    echo "the entry points did not pick SSE2 on $cpu" >&2
    failed=1
  }
  echo "== $type on $cpu: ${#programs[@]} test programs, $((SECONDS - start)) s"
done
exit "$failed"
