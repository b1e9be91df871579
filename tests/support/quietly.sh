# quietly COMMAND [ARG...]: runs COMMAND with its output (standard output and error) held
# back, and shows that output only when COMMAND fails, with its status passed on. For the
# configure and build steps of the test scripts, whose progress says nothing when they
# pass and whose compiler errors must be seen when they do not.
quietly() {
  local out status=0
  out=$(mktemp)
  "$@" >"$out" 2>&1 || status=$?
  ((status == 0)) || cat "$out"
  rm -f "$out"
  return "$status"
}
