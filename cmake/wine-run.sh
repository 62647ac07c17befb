#!/usr/bin/env bash
# Runs a Windows program of the build under Wine for ctest and the build (the toolchain's
# emulator). Its output goes through a file: Wine's helper processes that a program starts on
# its first console or window (conhost, explorer) outlive it with its output handles, and a
# pipe they hold open would keep ctest waiting for the end of the output long after the
# program has ended. The file is shown as it grows, so a program that ctest stops for taking
# too long has shown how far it came.
set -u
output=$(mktemp)
trap 'rm -f "$output"' EXIT
wine "$@" >"$output" 2>&1 &
program=$!
tail -n +1 -s 0.2 -f --pid="$program" "$output" &
shown=$!
wait "$program"
status=$?
wait "$shown"
exit "$status"
