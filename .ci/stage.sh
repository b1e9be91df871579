# CI's stages, sourced by .ci/run. A stage's output goes to its own log, $CI_LOGS/NAME.log;
# the run shows one line a stage (its result and time) while it passes, and the log,
# cut to what says why, when it fails. The run ends with one table of every stage.
#
#   stage NAME COMMAND [ARG...]              run COMMAND (a function too) as stage NAME
#   stage_background NAME COMMAND [ARG...]   start it beside the stages that follow
#   stage_wait NAME                          wait for a background stage and take its result
#   stage_table                              print the table; exit non-zero if a stage failed
#
# A stage runs with errexit, nounset and pipefail, standard input /dev/null, and in
# STAGE_NOTE the name of a file where it may leave a few words for the table (what it
# installed, say); without one, the table counts the tests of the stage's ctest runs.
#
#   CI_STAGES="tests style"   run only these stages; the others are listed as skipped
#   CI_KEEP_GOING=1           run the stages after a failed one (default: stop there)
#   CI_SHOWN_LINES=300        the most lines of a failed stage's log shown (the last
#                             ones, after the first fifth); the whole log stays in $CI_LOGS
CI_LOGS=${CI_LOGS:-build-ci}
CI_SHOWN_LINES=${CI_SHOWN_LINES:-300}
rm -rf "$CI_LOGS"
mkdir -p "$CI_LOGS"
CI_LOGS=$(cd "$CI_LOGS" && pwd)

stage_names=() stage_seconds=() stage_results=() stage_notes=()
declare -A stage_index stage_pid stage_start
ci_start=$SECONDS
ci_stopped=0  # a stage failed and the run does not go on
ci_failed=0

# The stages of CI_STAGES, all when it is empty.
stage_wanted() {
  [[ -z ${CI_STAGES:-} ]] || [[ " $CI_STAGES " == *" $1 "* ]]
}

# NAME SECONDS RESULT NOTE: one row of the table, in the order the stages started.
stage_record() {
  if [[ -z ${stage_index[$1]:-} ]]; then
    stage_index[$1]=${#stage_names[@]}
    stage_names+=("$1")
  fi
  local i=${stage_index[$1]}
  stage_seconds[i]=$2 stage_results[i]=$3 stage_notes[i]=$4
}

# The few words for the table: the stage's own, or the tests its ctest runs counted.
stage_note() {
  local name=$1 log=$CI_LOGS/$1.log
  if [[ -s $CI_LOGS/$name.note ]]; then
    head -n 1 "$CI_LOGS/$name.note"
    return
  fi
  awk '/tests passed, [0-9]+ tests? failed out of [0-9]+/ { n += $NF; failed += $(NF - 5); runs++ }
       END {
         if (!runs) exit
         note = n " tests"
         if (runs > 1) note = note " in " runs " runs"
         if (failed) note = failed " of " note " failed"
         print note
       }' "$log"
}

# The lines of a log that say why a stage failed: without ninja's progress, cmake's
# configure lines and presets' variables, and ctest's passing tests; its first and last
# lines when that is long.
stage_show_log() {
  local log=$1 kept
  kept=$(mktemp)
  grep -v -E '^\[[0-9]+/[0-9]+\] |^-- |^Preset CMake variables:$|^  [A-Za-z_]+=".*"$' "$log" |
    grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*  Passed ' | cat -s >"$kept" || true
  local n head=$((CI_SHOWN_LINES / 5))
  n=$(wc -l <"$kept")
  if ((n <= CI_SHOWN_LINES)); then
    cat "$kept"
  else
    head -n "$head" "$kept"
    echo "[... $((n - CI_SHOWN_LINES)) lines left out; the whole log is $log ...]"
    tail -n "$((CI_SHOWN_LINES - head))" "$kept"
  fi
  rm -f "$kept"
}

# NAME STATUS SECONDS: records a stage that ran and ends its line, "== NAME: ", with how
# it went.
stage_done() {
  local name=$1 status=$2 took=$3 note
  note=$(stage_note "$name")
  if ((status == 0)); then
    stage_record "$name" "$took" ok "$note"
    echo "ok, $took s${note:+, $note}"
    return
  fi
  stage_record "$name" "$took" "FAILED ($status)" "$note"
  ci_failed=1
  [[ ${CI_KEEP_GOING:-0} == 1 ]] || ci_stopped=1
  echo "FAILED with status $status after $took s; from its log, $CI_LOGS/$name.log:"
  stage_show_log "$CI_LOGS/$name.log"
  echo "== end of the log of $name"
}

# Whether NAME is to run; records it as skipped when it is not.
stage_begin() {
  if ! stage_wanted "$1"; then
    stage_record "$1" - skipped ""
    return 1
  fi
  if ((ci_stopped)); then
    stage_record "$1" - "not run" "an earlier stage failed"
    return 1
  fi
}

stage() {
  local name=$1 start=$SECONDS status=0
  shift
  stage_begin "$name" || return 0
  printf '== %s: ' "$name"
  # Run in the background and waited for, since errexit holds in a subshell only
  # outside a context such as `|| status=$?`.
  (STAGE_NOTE=$CI_LOGS/$name.note "$@") </dev/null >"$CI_LOGS/$name.log" 2>&1 &
  wait $! || status=$?
  stage_done "$name" "$status" $((SECONDS - start))
}

# In its own process group, so that the whole of it can be ended if the run stops.
stage_background() {
  local name=$1
  shift
  stage_begin "$name" || return 0
  stage_start[$name]=$SECONDS
  set -m
  (
    set +m
    status=0
    (STAGE_NOTE=$CI_LOGS/$name.note "$@") &
    wait $! || status=$?
    echo "$status $SECONDS" >"$CI_LOGS/$name.status"
  ) </dev/null >"$CI_LOGS/$name.log" 2>&1 &
  stage_pid[$name]=$!
  set +m
  stage_record "$name" - running ""
  echo "== $name: started in the background"
}

stage_wait() {
  local name=$1 pid=${stage_pid[$1]:-}
  [[ -n $pid ]] || return 0
  unset "stage_pid[$name]"
  if ((ci_stopped)); then
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    stage_record "$name" $((SECONDS - stage_start[$name])) stopped "an earlier stage failed"
    return 0
  fi
  printf '== %s (in the background): ' "$name"
  wait "$pid" || true
  local status=1 end=$SECONDS
  [[ -s $CI_LOGS/$name.status ]] && read -r status end <"$CI_LOGS/$name.status"
  stage_done "$name" "$status" $((end - stage_start[$name]))
}

# Ends the background stages still running, for a run that ends early.
stage_end_background() {
  local pid
  for pid in "${stage_pid[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
}
trap stage_end_background EXIT

# NAME SECONDS RESULT NOTE: a row of the table, without trailing blanks.
stage_row() {
  local row
  row=$(printf '%-18s %7s  %-12s %s' "$@")
  echo "${row%"${row##*[! ]}"}"
}

stage_table() {
  local name
  for name in "${!stage_pid[@]}"; do
    stage_wait "$name"
  done
  local result=ok
  ((ci_failed)) && result=FAILED
  echo
  stage_row stage seconds result note
  local i
  for i in "${!stage_names[@]}"; do
    stage_row "${stage_names[i]}" "${stage_seconds[i]}" "${stage_results[i]}" "${stage_notes[i]}"
  done
  stage_row total $((SECONDS - ci_start)) "$result" "logs in $CI_LOGS"
  exit "$ci_failed"
}
