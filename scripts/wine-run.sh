#!/usr/bin/env bash
# Runs one Windows program under Wine for a test and ends when that program ends. Every Wine
# process inherits the standard streams of the one that started it at the Unix level (Wine keeps
# them for its own messages), so a helper a test leaves behind for a while, or a console host that
# Wine starts for a hidden console, would otherwise hold ctest's pipes open, and ctest would wait
# for them until the test's time limit although the test had ended. The program writes to files
# instead; they are copied to this script's own streams once it has ended.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
wine "$@" <&0 >"$out" 2>"$err" &
wait $!
status=$?
cat "$out"
cat "$err" >&2
exit $status
