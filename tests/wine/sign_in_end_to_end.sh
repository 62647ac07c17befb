#!/usr/bin/env bash
# Under Wine: the Windows client, headless, serves its page through the bridge and signs in
# with the demo account against the Linux build's fake service across the loopback; the
# session it keeps holds the token sealed with DPAPI, never in the clear.
#   sign_in_end_to_end.sh MIRTALVPN_EXE DEVSERVICE
set -euo pipefail
product=$1
devservice=$2
here=$(cd "$(dirname "$0")" && pwd)
bridge_call=$here/../../scripts/bridge-call

work=$(mktemp -d)
own_prefix=
if [[ -z "${WINEPREFIX:-}" ]]; then
  own_prefix=$work/prefix
  export WINEPREFIX=$own_prefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
service_pid= client_pid=
finish() {
  if [[ -n "$client_pid" ]]; then
    "$here/../../cmake/wine-run.sh" taskkill /f /im mirtalvpn.exe >/dev/null 2>&1 || true
    wait "$client_pid" 2>/dev/null || true
  fi
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null
  if [[ -n "$own_prefix" ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

. "$here/common.sh"
start_fake_service "$devservice" "$work"
# The page's address file as Windows names it.
export MIRTAL_SHELL=headless MIRTAL_UI_URL_FILE="Z:$work/ui-url"
# The client keeps its session in the prefix user's roaming folder: start from none.
roaming=("$WINEPREFIX"/drive_c/users/*/AppData/Roaming)
rm -rf "${roaming[@]/%//MirtalVPN}"

"$here/../../cmake/wine-run.sh" "$product" >"$work/client.log" 2>&1 &
client_pid=$!
for _ in $(seq 600); do [[ -s "$work/ui-url" ]] && break; sleep 0.1; done
[[ -s "$work/ui-url" ]] || { echo "the client announced no page address" >&2; cat "$work/client.log" >&2; exit 1; }

login=$("$bridge_call" "$work/ui-url" LoginPassword demo@example.com demo-pass-2026)
[[ "$login" == '{"result":""}' ]] || { echo "sign-in failed: $login" >&2; exit 1; }
state=$("$bridge_call" "$work/ui-url" GetState)
grep -q '"logged_in":true' <<<"$state" || { echo "not signed in: $state" >&2; exit 1; }
grep -q '"id":"nl-ams"' <<<"$state" || { echo "no server list: $state" >&2; exit 1; }

session=$(find "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/MirtalVPN -name session.json -print -quit 2>/dev/null || true)
[[ -n "$session" ]] || { echo "no session record was kept" >&2; exit 1; }
grep -q '"token":"dpapi1:' "$session" || { echo "the token is not sealed with DPAPI: $(cat "$session")" >&2; exit 1; }
echo "signed in from the Windows build; servers listed; token sealed with DPAPI"
