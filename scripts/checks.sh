# Sourced by the shell tests: `check <description> <command...>` runs the command and counts it as passed or
# failed, printing "ok: ..." or "FAILED: ..."; `finish <what>` prints the counts and fails if any check failed.
passed=0
failed=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}

finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
