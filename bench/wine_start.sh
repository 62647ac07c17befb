#!/usr/bin/env bash
# The Windows client's start under Wine, headless, against the fake service, not signed in:
# the time from launching the executable to its first state answered over the bridge.
#   bench/wine_start.sh MIRTALVPN_EXE DEVSERVICE [WARM_RUNS]
# "cold" is the first start with no Wine server running (Wine starts its own processes too);
# "warm" starts follow one another with the server and the files already up. The prefix is a
# fresh one of its own, made before anything is timed.
set -euo pipefail
product=$(realpath "$1")
devservice=$(realpath "$2")
warm_runs=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
bridge_call=$here/../scripts/bridge-call

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
. "$here/../tests/wine/common.sh"
trap end_own_prefix EXIT

"$here/../scripts/wine-prefix"

start_fake_service "$devservice" "$work"
export MIRTAL_SHELL=headless MIRTAL_UI_URL_FILE="Z:$work/ui-url"

now() { date +%s.%N; }

# Seconds from launch to the first state over the bridge; the client is ended afterwards.
one_start() {
  rm -f "$work/ui-url" "$work/ui-url.cookies"
  local began client
  began=$(now)
  wine "$product" >"$work/client.log" 2>&1 &
  client=$!
  until [[ -s "$work/ui-url" ]]; do
    kill -0 "$client" 2>/dev/null || { echo "the client ended: $(cat "$work/client.log")" >&2; exit 1; }
    sleep 0.02
  done
  "$bridge_call" "$work/ui-url" GetState >/dev/null
  python3 -c "print(f'{$(now) - $began:.2f}')"
  wine taskkill /f /im mirtalvpn.exe >/dev/null 2>&1 || true
  wait "$client" 2>/dev/null || true
}

wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
echo "cold: $(one_start) s"
# From here the server stays up between starts.
wineserver -w
wineserver -p >/dev/null 2>&1
warm=()
for _ in $(seq "$warm_runs"); do warm+=("$(one_start)"); done
echo "warm: ${warm[*]} s (median $(printf '%s\n' "${warm[@]}" | sort -n | sed -n "$(( (warm_runs + 1) / 2 ))p") s)"
