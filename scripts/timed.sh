#!/usr/bin/env bash
# Runs a command and prints how long it took: timed.sh <label> <command...>
set -uo pipefail
label="$1"
shift
start=$(date +%s)
"$@"
status=$?
end=$(date +%s)
echo "== ${label}: $((end - start)) s (exit ${status})"
exit "$status"
