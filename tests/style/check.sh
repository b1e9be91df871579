#!/usr/bin/env bash
# The habits that keep the style: every C++ source as clang-format lays it out
# (.clang-format), and clang-tidy's checks (.clang-tidy) clean over every source the
# default build compiles, with the compile commands of that build.
#
#   tests/style/check.sh [BUILD_DIR]     (default build/, configured by the default preset)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

[[ -f $build/compile_commands.json ]] || {
  echo "no $build/compile_commands.json: configure with the default preset first" >&2
  exit 1
}
# The fuzz targets are built by clang with flags of their own, in another build tree.
mapfile -t units < <(git ls-files '*.cpp' | grep -v '^tests/fuzz/')
echo "clang-tidy: ${#units[@]} files"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
  >"$log" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' \
  "$log" || true
if ((status != 0)); then
  echo "clang-tidy found faults (above)" >&2
  exit 1
fi

# The programs' functions stay short enough to read at once: about 60 lines at most.
mapfile -t programs < <(printf '%s\n' "${units[@]}" | grep -v -E '^(tests|bench)/')
echo "function size: ${#programs[@]} files"
long=$(printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
  -config="{Checks: '-*,readability-function-size', WarningsAsErrors: '*',
            HeaderFilterRegex: '.*/(lib|io|kernel|game|rle|filter)/.*',
            CheckOptions: [{key: readability-function-size.LineThreshold, value: 60}]}" \
  2>&1 | grep 'warning:' | sort -u || true)
if [[ -n $long ]]; then
  echo "$long"
  echo "functions over 60 lines (above)" >&2
  exit 1
fi
echo "style check passed"
