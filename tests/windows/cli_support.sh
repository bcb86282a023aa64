# Checks for the quenlor.exe test scripts (sourced). Each counts a failure
# in $failures and prints one line per check.
expect() {  # expect WHAT PATTERN TEXT: some line of TEXT matches PATTERN
  if grep -qE -- "$2" <<<"$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1: no match for '$2' in:" >&2
    echo "$3" >&2
    failures=$((failures + 1))
  fi
}
same() {  # same WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}
