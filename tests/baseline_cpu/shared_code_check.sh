#!/usr/bin/env bash
# No code built for AVX2 can be linked into a baseline path: every function that an
# AVX2 object of the kernels defines with external linkage, and that another object of
# the build defines too (an inline function of a library header, say), must hold only
# baseline x86-64 instructions, both in the AVX2 object's copy (which the linker may
# pick for every caller) and in the linked programs. Instructions past the baseline:
# the VEX-encoded ones (AVX, AVX2, BMI1, BMI2), popcnt and lzcnt. (tzcnt is left out:
# g++ writes `rep bsf` for a count of trailing zeros, which objdump shows as tzcnt and
# which an older processor runs as bsf.)
#
#   tests/baseline_cpu/shared_code_check.sh [BUILD_DIR]    (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
programs=(rlepack rlexpand evensift)

mapfile -t avx2_objects < <(find "$build" -name '*avx2*.o' | sort)
((${#avx2_objects[@]})) || { echo "no AVX2 objects in $build" >&2; exit 1; }
mapfile -t other_objects < <(find "$build" -name '*.o' ! -name '*avx2*.o' | sort)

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
for obj in "${avx2_objects[@]}"; do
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
  echo "code built for AVX2 can reach a baseline caller (above)" >&2
  exit 1
fi
echo "shared code check: ${#avx2_objects[@]} AVX2 objects, $checked functions they share with other objects, none beyond the baseline"
