#!/usr/bin/env bash
# Runs the built byte tools over fuzz corpora, each input every way a user can give it,
# and checks that all ways agree with each other and with the plain reference
# (rle_reference_tool): the same output bytes, the same exit status, the same message.
#
#   tests/fuzz/differential.sh BUILD_DIR CORPUS_DIR...
#
#   BUILD_DIR          where bin/ holds the programs (a Release or sanitize build, or the
#                      fuzz preset's, whose kernels and I/O library are sanitized) and
#                      fuzz/rle_reference_tool the reference (built by the fuzz preset;
#                      FUZZ_DIFF_REFERENCE names another)
#   FUZZ_DIFF_DEVICE_SEAM  the preloaded library that shows standard output, a regular
#                      file, as a device (default BUILD_DIR/fuzz/stdout_as_device.so;
#                      without it that way is left out)
#   FUZZ_DIFF_SECONDS  no input is started after this long (default 60)
#   FUZZ_DIFF_JOBS     inputs run side by side (default 2)
#   FUZZ_DIFF_LARGE    every how many inputs one also runs grown past the threads'
#                      thresholds, its payload repeated (default 8; 0: never)
#
# Each input's payload (the bytes after the fuzz header, fuzz_input.h) goes through
# rlepack, rlexpand and evensift: from a file and from a pipe; into a pipe, a regular
# file and /dev/null; rlepack F into F.Z and rlexpand F.Z into F, also over an existing
# F.Z (replaced) and onto an existing F (refused, kept); with two arguments, and
# rlexpand on a name without ".Z". The grown inputs are at least 4 MiB (rlepack's
# threads on a mapped input) and 16 MiB (evensift's, and rlexpand's into /dev/null,
# where only the status and the message can be seen: its bytes are those of the pipe
# run, whose checksum is compared with the reference's, and of a run into a file that a
# preloaded seam shows as a device, so that its threads write it); rlexpand also gets
# the payload's packed form repeated. rlepack's output must unpack to the input again.
# A difference keeps the input in BUILD_DIR/fuzz-diff/failed/ and prints the command
# that replays it.
set -uo pipefail

if [[ ${1:-} == --one ]]; then
  mode=one
  shift
else
  mode=all
fi

(($# >= 2)) || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
bin=$build/bin
ref=${FUZZ_DIFF_REFERENCE:-$build/fuzz/rle_reference_tool}
# Preloaded, it shows standard output, a regular file, as a character device.
device_seam=${FUZZ_DIFF_DEVICE_SEAM:-$build/fuzz/stdout_as_device.so}
work_root=$build/fuzz-diff

# Largest plain stream an input may unpack to, whole and grown: a declared run of
# 2^31 bytes is the unpacking fuzz targets' to count, not the programs' to write here.
plain_limit=$((64 * 1024 * 1024))
large_plain_limit=$((128 * 1024 * 1024))
pack_threads_from=$((4 * 1024 * 1024))
other_threads_from=$((16 * 1024 * 1024))

# ---------------------------------------------------------------------------------------
# One input: every way, against the reference. Prints one line per difference and ends
# with status 1 if there was any.
# ---------------------------------------------------------------------------------------

fail=0
input_name=

differ() {
  echo "DIFFERENT $input_name: $*"
  fail=1
}

# The message with the pid taken out: "[pid= 123]" and "[pid=123]" become "[pid=N]".
message_of() {
  sed -E 's/pid= *[0-9]+/pid=N/g' "$1"
}

# expect_run LABEL STATUS WANT_STATUS ERRFILE WANT_MESSAGE [OUT WANT_OUT]
# The message is compared without its trailing line ends.
# WANT_OUT may be "-" for no check of the bytes, "none" for an output that must not
# exist, "cksum:VALUE" for a checksum already taken.
expect_run() {
  local label=$1 status=$2 want_status=$3 err=$4 want_message=$5 out=${6:-} want_out=${7:--}
  if [[ $status != "$want_status" ]]; then
    differ "$label: status $status, want $want_status ($(message_of "$err" | head -c 300))"
  fi
  local message
  message=$(message_of "$err")
  if [[ $message != "$want_message" ]]; then
    differ "$label: message [$message], want [$want_message]"
  fi
  case $want_out in
    -) ;;
    none) [[ ! -e $out ]] || differ "$label: $out exists" ;;
    cksum:*)
      [[ $out == "${want_out#cksum:}" ]] || differ "$label: output checksum $out, want ${want_out#cksum:}" ;;
    *) cmp -s "$out" "$want_out" || differ "$label: output differs ($(cmp "$out" "$want_out" 2>&1 | head -c 200))" ;;
  esac
}

# The names in a directory, hidden ones too, sorted, each followed by a space.
names_in() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

# The ways every byte tool is run: TOOL INPUT WANT_OUT WANT_STATUS WANT_MESSAGE.
standard_ways() {
  local tool=$1 in=$2 want=$3 want_status=$4 want_message=$5 w=$6 st sum want_sum
  "$bin/$tool" <"$in" 2>"$w/err" | cat >"$w/out"
  st=${PIPESTATUS[0]}
  expect_run "$tool <file | pipe" "$st" "$want_status" "$w/err" "$want_message" "$w/out" "$want"

  # shellcheck disable=SC2002 # the input is a pipe on purpose
  cat "$in" | "$bin/$tool" >"$w/out" 2>"$w/err"
  st=${PIPESTATUS[1]}
  expect_run "$tool pipe | >file" "$st" "$want_status" "$w/err" "$want_message" "$w/out" "$want"

  "$bin/$tool" <"$in" >"$w/out" 2>"$w/err"
  st=$?
  expect_run "$tool <file >file" "$st" "$want_status" "$w/err" "$want_message" "$w/out" "$want"

  want_sum=$(cksum <"$want")
  sum=$({
    # shellcheck disable=SC2002
    cat "$in" | "$bin/$tool" 2>"$w/err"
    echo "${PIPESTATUS[1]}" >"$w/status"
  } | cksum)
  st=$(cat "$w/status")
  expect_run "$tool pipe | pipe" "$st" "$want_status" "$w/err" "$want_message" "$sum" "cksum:$want_sum"

  "$bin/$tool" <"$in" >/dev/null 2>"$w/err"
  st=$?
  expect_run "$tool <file >/dev/null" "$st" "$want_status" "$w/err" "$want_message"
}

check_pack() {
  local in=$1 w=$2 st
  "$ref" pack <"$in" >"$w/want"
  standard_ways rlepack "$in" "$w/want" 0 "" "$w"

  # F into F.Z, new and over an existing F.Z.
  rm -rf "$w/d" && mkdir "$w/d" && cp "$in" "$w/d/f"
  (cd "$w/d" && exec "$bin/rlepack" f) >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlepack F" "$st" 0 "$w/err" "" "$w/d/f.Z" "$w/want"
  [[ -s $w/out ]] && differ "rlepack F: wrote to standard output"
  printf 'an older output' >"$w/d/f.Z"
  (cd "$w/d" && exec "$bin/rlepack" f) >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlepack F over F.Z" "$st" 0 "$w/err" "" "$w/d/f.Z" "$w/want"
  cmp -s "$in" "$w/d/f" || differ "rlepack F: F changed"

  # Two arguments: said, then standard input is packed all the same.
  "$bin/rlepack" a b <"$in" >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlepack A B" "$st" 1 "$w/err" "Parametres incorrectes" "$w/out" "$w/want"
  [[ -e a || -e b ]] && differ "rlepack A B: made a file named by an argument"

  # What it packs unpacks to the input again.
  "$bin/rlepack" <"$in" | "$bin/rlexpand" >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlepack | rlexpand" "$st" 0 "$w/err" "" "$w/out" "$in"
}

check_unpack() {
  local in=$1 w=$2 limit=$3 ref_status st want_status=0 want_message=""
  "$ref" unpack "$limit" <"$in" >"$w/want"
  ref_status=$?
  case $ref_status in
    0) ;;
    3) want_status=1 want_message="Flux comprimit truncat" ;;
    4) return 0 ;;  # too large to write here
    *) differ "rle_reference_tool unpack: status $ref_status"; return 0 ;;
  esac
  standard_ways rlexpand "$in" "$w/want" "$want_status" "$want_message" "$w"

  # Into a file taken for a device: its threads' bytes, which /dev/null hides.
  if [[ -f $device_seam ]]; then
    LD_PRELOAD=$device_seam "$bin/rlexpand" <"$in" >"$w/out" 2>"$w/err"
    st=$?
    expect_run "rlexpand <file >file seen as a device" "$st" "$want_status" "$w/err" \
      "$want_message" "$w/out" "$w/want"
  fi

  # F.Z into a new F: a truncated stream leaves no F.
  rm -rf "$w/d" && mkdir "$w/d" && cp "$in" "$w/d/f.Z"
  (cd "$w/d" && exec "$bin/rlexpand" f.Z) >"$w/out" 2>"$w/err"
  st=$?
  if ((want_status == 0)); then
    expect_run "rlexpand F.Z" "$st" 0 "$w/err" "" "$w/d/f" "$w/want"
  else
    expect_run "rlexpand F.Z" "$st" 1 "$w/err" "$want_message" "$w/d/f" none
  fi
  [[ -s $w/out ]] && differ "rlexpand F.Z: wrote to standard output"
  local left="f f.Z "
  ((want_status == 0)) || left="f.Z "
  [[ $(names_in "$w/d") == "$left" ]] || differ "rlexpand F.Z: left $(names_in "$w/d")"

  # Onto an existing F: refused, F kept as it was.
  printf 'kept' >"$w/d/f"
  (cd "$w/d" && exec "$bin/rlexpand" f.Z) >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlexpand F.Z onto F" "$st" 1 "$w/err" \
    "$(printf '\033[01;31m[pid=N]:open error:[errno=17, File exists]\033[00m')" "$w/d/f" <(printf kept)

  # A name without ".Z", and two arguments: said, nothing read or written.
  cp "$in" "$w/d/g"
  (cd "$w/d" && exec "$bin/rlexpand" g) >"$w/out" 2>"$w/err"
  st=$?
  expect_run "rlexpand G" "$st" 1 "$w/err" "Fitxer g no te extensio .Z" "$w/out" /dev/null
  [[ $(names_in "$w/d") == "f f.Z g " ]] || differ "rlexpand G: left $(names_in "$w/d")"
  "$bin/rlexpand" a b <"$in" >"$w/out" 2>"$w/err"
  st=$?
  # Without a line end: a trailing "." keeps the shell from taking none away.
  [[ $(cat "$w/err"; echo .) == "Parametres incorrectes." ]] ||
    differ "rlexpand A B: message [$(cat "$w/err")]"
  expect_run "rlexpand A B" "$st" 1 "$w/err" "Parametres incorrectes" "$w/out" /dev/null
}

check_sift() {
  local in=$1 w=$2 st
  "$ref" sift <"$in" >"$w/want"
  standard_ways evensift "$in" "$w/want" 0 "" "$w"
  # It looks at no arguments.
  "$bin/evensift" a b <"$in" >"$w/out" 2>"$w/err"
  st=$?
  expect_run "evensift A B" "$st" 0 "$w/err" "" "$w/out" "$w/want"
}

# FILE REPEATED_TO: the payload repeated until it is at least that long.
grow() {
  local in=$1 size=$2 out=$3
  : >"$out"
  [[ -s $in ]] || return 0
  local have=0 each
  each=$(stat -c %s "$in")
  cp "$in" "$out.unit"
  while ((each < 65536)); do cat "$out.unit" "$out.unit" >"$out.two" && mv "$out.two" "$out.unit"; each=$((each * 2)); done
  while ((have < size)); do cat "$out.unit" >>"$out"; have=$((have + each)); done
  rm -f "$out.unit"
}

one_input() {
  local file=$1 large=$2 w
  input_name=$file
  w=$(mktemp -d "$work_root/in.XXXXXX")
  cd "$w" || exit 1
  "$ref" payload <"$file" >"$w/p"
  check_pack "$w/p" "$w"
  check_unpack "$w/p" "$w" "$plain_limit"
  check_sift "$w/p" "$w"
  if ((large)) && [[ -s $w/p ]]; then
    grow "$w/p" "$pack_threads_from" "$w/big4"
    input_name="$file (repeated to $(stat -c %s "$w/big4") bytes)"
    check_pack "$w/big4" "$w"
    grow "$w/p" "$other_threads_from" "$w/big16"
    input_name="$file (repeated to $(stat -c %s "$w/big16") bytes)"
    check_sift "$w/big16" "$w"
    check_unpack "$w/big16" "$w" "$large_plain_limit"
    # The payload's packed form repeated: a stream that unpacks to the payload repeated.
    "$ref" pack <"$w/p" >"$w/p.Z"
    grow "$w/p.Z" "$other_threads_from" "$w/big16.Z"
    input_name="$file (packed, repeated to $(stat -c %s "$w/big16.Z") bytes)"
    check_unpack "$w/big16.Z" "$w" "$large_plain_limit"
  fi
  cd "$work_root" && rm -rf "$w"
  if ((fail)); then
    mkdir -p "$work_root/failed"
    cp "$file" "$work_root/failed/"
    echo "  input kept: $work_root/failed/$(basename "$file")" \
      "(replay: FUZZ_DIFF_LARGE=1 bash $0 $build $work_root/failed)"
  fi
  return "$fail"
}

if [[ $mode == one ]]; then
  # --one BUILD DEADLINE LARGE FILE: one input, unless the time is up.
  deadline=$1 large=$2 file=$3
  (($(date +%s) < deadline)) || exit 0
  export LC_ALL=C
  one_input "$file" "$large"
  status=$?
  echo "ran $file" >>"$work_root/ran"
  exit "$status"
fi

# ---------------------------------------------------------------------------------------
# Every input of the corpora, taken in turn from each, until the time is up.
# ---------------------------------------------------------------------------------------

for tool in rlepack rlexpand evensift; do
  [[ -x $bin/$tool ]] || { echo "no $bin/$tool" >&2; exit 2; }
done
[[ -x $ref ]] || { echo "no reference $ref" >&2; exit 2; }
[[ -f $device_seam ]] || echo "no $device_seam: rlexpand's threads are run into /dev/null only"

seconds=${FUZZ_DIFF_SECONDS:-60}
jobs=${FUZZ_DIFF_JOBS:-2}
large_every=${FUZZ_DIFF_LARGE:-8}
rm -rf "$work_root"
mkdir -p "$work_root"

lists=()
k=0
for dir in "$@"; do
  find "$(cd "$dir" && pwd)" -maxdepth 1 -type f | sort >"$work_root/list.$k"
  lists+=("$work_root/list.$k")
  k=$((k + 1))
done
# Round robin over the corpora, so that a short run takes some of each.
paste -d '\n' "${lists[@]}" | sed '/^$/d' >"$work_root/inputs"
total=$(wc -l <"$work_root/inputs")

deadline=$(($(date +%s) + seconds))
echo "== differential: $total inputs of $# corpora through $bin, $seconds s, $jobs at a time"
start=$SECONDS
# shellcheck disable=SC2016 # the quoted script is expanded by the shell xargs starts
awk -v every="$large_every" '{ print (every > 0 && NR % every == 1 % every) ? 1 : 0; print }' \
  "$work_root/inputs" |
  paste -d ' ' - - |
  xargs -P "$jobs" -L 1 bash -c 'exec bash "$0" --one "$1" "$2" "$3" "$4"' "$0" "$build" "$deadline" \
    >"$work_root/log" 2>&1
status=$?
ran=$( (cat "$work_root/ran" 2>/dev/null || true) | wc -l)
grep -v '^ran ' "$work_root/log" | head -n 60
if ((status != 0)) || grep -q '^DIFFERENT' "$work_root/log"; then
  echo "== differential FAILED: $ran of $total inputs run in $((SECONDS - start)) s; log $work_root/log"
  exit 1
fi
echo "== differential ok: $ran of $total inputs run in $((SECONDS - start)) s, every way agreeing"
exit 0
