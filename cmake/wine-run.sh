#!/usr/bin/env bash
# Runs a Windows program of the build under Wine for ctest and the build (the toolchain's
# emulator). Its output goes through a file: Wine's helper processes that a program starts on
# its first console or window (conhost, explorer) outlive it with its output handles, and a
# pipe they hold open would keep ctest waiting for the end of the output long after the
# program has ended.
set -u
output=$(mktemp)
wine "$@" >"$output" 2>&1
status=$?
cat "$output"
rm -f "$output"
exit "$status"
