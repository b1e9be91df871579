#!/usr/bin/env bash
# Builds the programs without sanitizers (RelWithDebInfo at -O1 -g) in their own tree
# and runs each under valgrind's memcheck on a short job, the dealers with their players
# traced too. A run fails on a memory error, a definitely lost block, a descriptor the
# program opened and left open at exit (inherited ones are not counted), an unexpected
# exit status or output, or a process that went unchecked. Every program the build
# defines (programs.txt in the build tree) must have a run here. Exits non-zero when any
# run fails or a program has none.
#
#   tests/valgrind/check.sh
#
#   VALGRIND_BUILD_DIR  build directory (default build-valgrind)
#
# Each run's valgrind logs (one per process), output and standard error are left in
# <build dir>/valgrind-run/<run>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/quietly.sh  # build output shown only when the build fails

build=${VALGRIND_BUILD_DIR:-build-valgrind}
quietly cmake --preset default -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTOOLS_BENCH=OFF
mapfile -t programs <"$build/programs.txt"
quietly cmake --build "$build" --target "${programs[@]}" install_no_sleep
build=$(cd "$build" && pwd)
bin=$build/bin
no_sleep=$build/preload/libinstall_no_sleep.so

run_dir=$build/valgrind-run
rm -rf "$run_dir"
work=$run_dir/work    # inputs and the files the programs make
table=$run_dir/table  # the players, where the dealers look for them
mkdir -p "$work" "$table"
cp "$bin/punter" "$bin/reckoner" "$table/"

# A stream with literals, escape bytes, short and long runs, and a run across the
# programs' 256 KiB read blocks; digits for evensift, with its expected output.
{
  printf 'plain text with \0 an escape, '
  head -c 3000 /dev/zero
  printf 'xyz'
  head -c 290000 /dev/zero | tr '\0' q
  printf 'ab\0\0\0end'
} >"$work/plain"
seq 1 60000 | tr -d '\n' >"$work/digits"
sed 's/\(.\)./\1/g' "$work/digits" >"$work/digits.even"
cp "$work/plain" "$work/F"
printf 'abc\0q\0\1\0' >"$work/cut"  # ends inside a long count

vg_opts=(--tool=memcheck --trace-children=yes --leak-check=full
         --errors-for-leak-kinds=definite --track-fds=yes --error-exitcode=99
         --num-callers=30)

failed=0
declare -A checked  # the programs that had a run

# [in=FILE] [out=FILE] [cwd=DIR] [procs=N] [expect=FILE] [made=FILE] [says=REGEX]
# memcheck NAME STATUS PROGRAM ARGS...
# Runs PROGRAM under memcheck from cwd (default $work) with standard input from `in`
# (default /dev/null) and standard output to `out` (default the run's stdout file).
# STATUS is the exit status wanted, or LO-HI. The run must leave `procs` processes
# checked (default 1); `made` (default the output) must equal `expect` when that is
# given; standard output and error together must match `says` when that is given.
memcheck() {
  local name=$1 want=$2
  shift 2
  local dir=$run_dir/$name
  mkdir -p "$dir"
  checked[$(basename "$1")]=1
  local output=${out:-$dir/stdout} rc=0
  (cd "${cwd:-$work}" && exec valgrind "${vg_opts[@]}" --log-file="$dir/vg.%p.log" "$@" \
    <"${in:-/dev/null}" >"$output" 2>"$dir/stderr") || rc=$?

  local problems=() logs=("$dir"/vg.*.log) bad=() errors=0 log n open
  if [[ $want == *-* ]]; then
    ((rc >= ${want%-*} && rc <= ${want#*-})) || problems+=("status $rc, wanted $want")
  else
    ((rc == want)) || problems+=("status $rc, wanted $want")
  fi
  [[ -e ${logs[0]} ]] || logs=()
  ((${#logs[@]} == ${procs:-1})) ||
    problems+=("${#logs[@]} processes checked, wanted ${procs:-1}")
  for log in "${logs[@]}"; do
    n=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log")
    if [[ -z $n ]]; then
      problems+=("no error summary in $(basename "$log")")
      bad+=("$log")
      continue
    fi
    errors=$((errors + n))
    # An open descriptor's next line says where it was opened, or that it was inherited.
    open=$(awk '/Open file descriptor [0-9]+:/ {
                  fd = $0; sub(/.*Open file descriptor /, "", fd); getline
                  if ($0 !~ /<inherited from parent>/) printf "%s%s", sep, fd; sep = ", " }' "$log")
    [[ -z $open ]] || problems+=("left open in $(basename "$log"): $open")
    ((n == 0)) && [[ -z $open ]] || bad+=("$log")
  done
  ((errors == 0)) || problems+=("$errors errors")
  if [[ -n ${expect:-} ]] && ! cmp -s "${made:-$output}" "$expect"; then
    problems+=("$(basename "${made:-$output}") differs from $(basename "$expect")")
  fi
  # grep reads the files itself: behind a pipe, its early exit at the first match could
  # kill the writer with SIGPIPE, and pipefail would report that as no match.
  if [[ -n ${says:-} ]] && ! grep -Eq "$says" "$output" "$dir/stderr"; then
    problems+=("no line matches /$says/")
  fi

  if ((${#problems[@]} == 0)); then
    printf '%-20s ok: status %d, %d process(es), 0 errors\n' "$name" "$rc" "${#logs[@]}"
    return
  fi
  failed=1
  local joined
  joined=$(printf '%s; ' "${problems[@]}")
  printf '%-20s FAILED: %s\n' "$name" "${joined%; }"
  # What each faulty process's log says, without its banner, inherited descriptors and
  # heap totals.
  for log in "${bad[@]}"; do
    awk '/Command:/ { on = 1 }
         !on || shown >= 40 || /^==[0-9]+== *$/ { next }
         /FILE DESCRIPTORS:|in use at exit:|total heap usage:/ { next }
         /Open file descriptor/ { fd = $0; getline; if ($0 ~ /<inherited from parent>/) next
                                  print "    " fd; shown++ }
         { print "    " $0; shown++ }' "$log"
  done
  tail -n 5 "$dir/stderr" | sed 's/^/    stderr: /'
  echo "    logs in $dir"
}

echo "== memcheck, valgrind $(valgrind --version)"

in=$work/digits expect=$work/digits.even memcheck evensift 0 "$bin/evensift"

in=$work/plain out=$work/plain.Z memcheck rlepack-stdin 0 "$bin/rlepack"
made=$work/F.Z expect=$work/plain.Z memcheck rlepack-file 0 "$bin/rlepack" "$work/F"
in=$work/plain.Z expect=$work/plain memcheck rlexpand-stdin 0 "$bin/rlexpand"
rm "$work/F"
made=$work/F expect=$work/plain memcheck rlexpand-file 0 "$bin/rlexpand" "$work/F.Z"

printf abc >"$work/cut.expanded"
in=$work/cut expect=$work/cut.expanded says='Flux comprimit truncat' \
  memcheck rlexpand-truncated 1 "$bin/rlexpand"
says='errno=2' memcheck rlepack-missing 1 "$bin/rlepack" "$work/missing"
says='errno=2' memcheck rlexpand-missing 1 "$bin/rlexpand" "$work/missing.Z"

# The players pause up to a second a card; the preload makes sleep return at once.
hand='pid=[0-9]+, valor previ=0.0'
LD_PRELOAD=$no_sleep says=$hand memcheck punter 0 "$bin/punter"
LD_PRELOAD=$no_sleep says=$hand memcheck reckoner 1-28 "$bin/reckoner"

# With --trace-children valgrind starts each player itself and, unlike execv, looks a
# name without a slash up in PATH; the players' directory first makes it find them
# where the dealer does.
verdict='El guanyador ha estat pid=|No hi ha hagut cap guanyador'
for dealer in bankserial bankfanout bankjudge; do
  [[ $dealer == bankjudge ]] && shown=$verdict || shown=$hand
  LD_PRELOAD=$no_sleep PATH=$table:$PATH cwd=$table procs=3 says=$shown \
    memcheck "$dealer" 0 "$bin/$dealer" 2
done

for program in "${programs[@]}"; do
  if [[ -z ${checked[$program]:-} ]]; then
    printf '%-20s FAILED: no run of it here\n' "$program"
    failed=1
  fi
done

if ((failed)); then
  echo "== memcheck found problems; logs in $run_dir"
else
  echo "== memcheck clean; logs in $run_dir"
fi
exit "$failed"
