# Sourced by the shell tests: each check prints "ok: ..." or "FAIL: ..." and
# counts the failures in $failures, so that a test reports every failed check
# before it ends with the count.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # description, command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
