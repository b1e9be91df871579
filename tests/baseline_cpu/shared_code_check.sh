#!/usr/bin/env bash
# No code built for an instruction set past the baseline (AVX2, ...) can be linked into a
# baseline path: every function that such an object of the kernels defines with external
# linkage, and that another object of the build defines too (an inline function of a
# library header, say), must hold only baseline x86-64 instructions, both in that
# object's copy (which the linker may pick for every caller) and in the linked programs.
# The sets come from kernel/isa_registry.h: each one whose target names more than sse2
# is past the baseline, and its objects are those of its sources, isa/<set>.cpp. Instructions past the baseline:
# the VEX-encoded ones (AVX, AVX2, BMI1, BMI2), popcnt and lzcnt. (tzcnt is left out:
# g++ writes `rep bsf` for a count of trailing zeros, which objdump shows as tzcnt and
# which an older processor runs as bsf.) Last, evensift must carry no named-output code.
#
#   tests/baseline_cpu/shared_code_check.sh [BUILD_DIR]    (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
programs=(rlepack rlexpand evensift)

mapfile -t wide_sets < <(sed -nE 's/^#define KERNEL_TARGET_([a-z0-9_]+) "(.*)"$/\1 \2/p' \
  kernel/isa_registry.h | awk '$2 != "" && $2 != "sse2" { print $1 }')
((${#wide_sets[@]})) || { echo "no set past the baseline in kernel/isa_registry.h" >&2; exit 1; }
wide_names=()
for set in "${wide_sets[@]}"; do
  wide_names+=(-o -path "*/isa/$set.cpp.o")
done
mapfile -t wide_objects < <(find "$build" -type f \( "${wide_names[@]:1}" \) | sort)
((${#wide_objects[@]})) || { echo "no objects of ${wide_sets[*]} in $build" >&2; exit 1; }
mapfile -t other_objects < <(find "$build" -type f -name '*.o' ! \( "${wide_names[@]:1}" \) | sort)

# Defined symbols with external linkage: T and W (functions), V and u (objects).
defined() { nm --defined-only -g "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TWVu]$/ { print $3 }'; }

beyond_baseline() {
  awk -F'\t' 'NF >= 3 {
    split($3, w, " "); m = w[1]
    if ((m ~ /^v/ && m !~ /^ver[rw]$/) || m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|popcnt|lzcnt)$/)
      print "    " $3
  }'
}

others=$(mktemp)
trap 'rm -f "$others"' EXIT
defined "${other_objects[@]}" | sort -u >"$others"

failed=0 checked=0
for obj in "${wide_objects[@]}"; do
  mapfile -t shared < <(defined "$obj" | sort -u | comm -12 - "$others")
  for sym in "${shared[@]}"; do
    checked=$((checked + 1))
    found=$(objdump -d --disassemble="$sym" "$obj" | beyond_baseline)
    if [[ -n $found ]]; then
      echo "$(basename "$obj"): $(c++filt "$sym"), also defined elsewhere, holds:"
      head -5 <<<"$found"
      failed=1
    fi
    for p in "${programs[@]}"; do
      found=$(objdump -d --disassemble="$sym" "$build/bin/$p" | beyond_baseline)
      if [[ -n $found ]]; then
        echo "$p: $(c++filt "$sym") holds:"
        head -5 <<<"$found"
        failed=1
      fi
    done
  done
done
if ((failed)); then
  echo "code built past the baseline can reach a baseline caller (above)" >&2
  exit 1
fi
echo "shared code check: ${#wide_objects[@]} objects of ${wide_sets[*]}, $checked functions they share with other objects, none beyond the baseline"

# The filter writes only to standard output: none of the named outputs' code (their
# renames, links, syncs and removals) may come with it.
named=$(nm -D "$build/bin/evensift" | awk '$1 == "U" { print $2 }' |
  grep -E '^(renameat2?|linkat|unlinkat|fdatasync|fsync)@' || true)
if [[ -n $named ]]; then
  echo "evensift links named-output code:" $named >&2
  exit 1
fi
echo "evensift links no named-output code"
