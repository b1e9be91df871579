#!/usr/bin/env bash
# The byte tools on a processor that has AVX2 but lacks one feature the AVX2 code is
# built for, as a virtual machine may offer it: qemu-user's Haswell with popcnt, abm
# (lzcnt), bmi1 or bmi2 removed in turn. Each tool must give, byte for byte, what it
# gives natively on a few inputs (it then runs the SSE2 paths, having found a feature
# missing), and kernel_choice_test must find the check agreeing with the processor.
#
#   tests/baseline_cpu/hidden_features.sh [BUILD_DIR]    (default build, built when missing)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/quietly.sh  # build output shown only when the build fails
build=${1:-build}
qemu=$(command -v qemu-x86_64 || command -v qemu-x86_64-static) || {
  echo "needs qemu-x86_64 (qemu-user)" >&2
  exit 1
}
[[ -f $build/build.ninja ]] || quietly cmake --preset default
quietly cmake --build "$build" --target rlepack rlexpand evensift make_input kernel_choice_test

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
inputs=()
for kind in text runny image random zeros; do
  "$build/bench/make_input" "$kind" 300000 >"$dir/$kind"
  inputs+=("$kind")
done
: >"$dir/empty"
inputs+=(empty)
bin=$build/bin
for f in "${inputs[@]}"; do  # the references, from the native run
  "$bin/rlepack" <"$dir/$f" >"$dir/$f.packed"
  "$bin/evensift" <"$dir/$f" >"$dir/$f.sifted"
done

# The C library's string functions, whose AVX2 versions glibc picks by AVX2 and BMI2
# alone and whose bzhi qemu-user refuses without BMI1, are turned off for every run here:
# the tools call them too (reading their control groups' files), and which of them glibc
# picks is not what this checks. (The kernels search with their own code, never the C
# library's memchr or memcmp.)
export GLIBC_TUNABLES=glibc.cpu.hwcaps=-BMI2
failed=0
for hidden in popcnt abm bmi1 bmi2; do
  emulator=("$qemu" -cpu "Haswell,-$hidden")
  for f in "${inputs[@]}"; do
    for run in "rlepack $f $f.packed" "rlexpand $f.packed $f" "evensift $f $f.sifted"; do
      read -r tool in want <<<"$run"
      status=0
      "${emulator[@]}" "$bin/$tool" <"$dir/$in" >"$dir/got" 2>"$dir/err" || status=$?
      if ((status != 0)) || ! cmp -s "$dir/got" "$dir/$want"; then
        echo "without $hidden: $tool < $in: status $status, output $(cmp "$dir/got" "$dir/$want" 2>&1 || true)"
        grep -v 'TCG doesn' "$dir/err" | head -3 || true
        failed=1
      fi
    done
  done
  if ! "${emulator[@]}" "$build/tests/kernel_choice_test" >"$dir/choice" 2>&1; then
    echo "without $hidden: kernel_choice_test failed:"
    grep -E 'processor:|Failure|FAILED|Which is|Expected' "$dir/choice" | head -10 || true
    failed=1
  fi
done
if ((failed)); then
  echo "a byte tool differs from its native run with a feature of the AVX2 target hidden" >&2
  exit 1
fi
echo "hidden features: rlepack, rlexpand and evensift give the native bytes on ${#inputs[@]} inputs without each of popcnt, abm, bmi1 and bmi2"
