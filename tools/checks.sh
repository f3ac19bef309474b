# Sourced by the scripts that run a series of checks, each even when one
# before it failed (tools/cross-check, tools/check-windows).
#   check TITLE COMMAND...  runs COMMAND under TITLE, says how long it took
#                           and whether it passed, and notes a failure
#   finish                  ends the run: failed, naming the checks that
#                           failed, if any did
failed=

check() {
    title=$1
    shift
    echo "== $title"
    start=$(date +%s)
    if "$@"; then result=passed; else result=FAILED failed="$failed
  $title"; fi
    echo "-- $result in $(($(date +%s) - start)) s: $title"
    [ "$result" = passed ]
}

finish() {
    if [ -n "$failed" ]; then
        echo "== failed:$failed"
        exit 1
    fi
}
