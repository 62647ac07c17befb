#!/usr/bin/env bash
# Under Wine: the whole road of an update with the Windows build. The Linux build's fake
# service offers the next build of the product on its web site.
#  1. Installed under Program Files with its service: the client downloads and verifies the
#     next build; applying it makes the service stage a verified copy (asked over the named
#     pipe), put it in place of its own running executable and have the service manager start
#     it again, and the client comes back as the next build with --wait-pid.
#  2. In a folder of the user's own, with no service: the client replaces its own running
#     executable at its next start and comes back as the next build.
# Each time the ".old" file is gone at the next start.
# Wine starts every program from Linux with the administrator's full token, and an elevated
# client never looks for updates: the client starts through RUN_LIMITED with the limited one,
# as Windows starts it for a user. Wine enforces no access lists, so that a limited user could
# not write under Program Files is not shown here.
#   update_end_to_end.sh MIRTALVPN_EXE NEXT_EXE NEXT_CODE NEXT_NAME DEVSERVICE HELLO_CLIENT_EXE RUN_LIMITED_EXE
set -euo pipefail
product=$1 next=$2 next_code=$3 next_name=$4 devservice=$5 hello_client=$6 run_limited=$7
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../cmake/wine-run.sh
bridge_call=$here/../../scripts/bridge-call

work=$(mktemp -d)
# A prefix of its own: the service manager gives every service the environment the registry
# held when it started, and the service needs the fake site's address in it.
export WINEPREFIX=$work/prefix
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}
. "$here/common.sh"
trap end_own_prefix EXIT
fail() {
  echo "$*" >&2
  if [[ -s "$work/ui-url" ]]; then
    echo "--- the client's state" >&2
    "$bridge_call" "$work/ui-url" GetState >&2 || true
  fi
  echo "--- client output" >&2
  cat "$work/client.log" >&2 2>/dev/null || true
  exit 1
}

"$here/../../scripts/wine-prefix"

start_fake_service "$devservice" "$work" --update-build "$next" --update-code "$next_code" --update-name "$next_name"
# Updates come from an HTTPS site only: the first origin's. The page's address file as Windows
# names it.
export MIRTAL_SITE_ORIGIN=${MIRTAL_API_ORIGINS%%,*} MIRTAL_SHELL=headless MIRTAL_UI_URL_FILE="Z:$work/ui-url"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for name in MIRTAL_SITE_ORIGIN MIRTAL_CA_FILE; do
  wine reg add "$environment" /v "$name" /d "${!name}" /f >/dev/null 2>&1
done
# The service manager took its environment when the prefix started: it starts again with it.
wineserver -w
wineserver -p >/dev/null 2>&1

# The client's state as its page sees it, tested with a Python expression over `s`; waits for
# it to hold, at most the given seconds.
await_state() {
  local seconds=$1 expression=$2 deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if [[ -s "$work/ui-url" ]] && "$bridge_call" "$work/ui-url" GetState 2>/dev/null |
      python3 -c "import json, sys
s = json.load(sys.stdin)['result']
sys.exit(0 if ($expression) else 1)"; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}
version_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["version"])'; }

# Starts the client from its place and waits until the next build is downloaded and verified;
# applies it, and waits for a client that is the next build to announce its page.
update_from() {
  local exe=$1
  rm -f "$work"/ui-url* "$work"/applying*
  "$wine_run" "$run_limited" "$exe" >"$work/client.log" 2>&1 &
  await_state 120 "(s.get('update') or {}).get('ready') is True" || fail "no update became ready"
  await_state 5 "s['update']['version_code'] == $next_code" || fail "the update offered is not the next build"
  # The new client announces its page in the same file: the old one's address moves aside.
  local kept
  for kept in "" .cookies .cookies.address; do mv "$work/ui-url$kept" "$work/applying$kept"; done
  local applied
  applied=$("$bridge_call" "$work/applying" ApplyUpdate)
  [[ "$applied" == '{"result":""}' ]] || fail "ApplyUpdate answered $applied"
  await_state 120 "s.get('ready') is True" || fail "no new client got ready"
  local version
  version=$("$bridge_call" "$work/ui-url" GetState | version_of)
  [[ "$version" == "$next_name" ]] || fail "the client came back as $version, not $next_name"
  echo "the client came back as $version"
}

# The file is the next build, the old one is gone by the next start, and nothing staged stays.
assert_replaced() {
  local folder=$1 deadline=$((SECONDS + 30))
  cmp -s "$folder/MirtalVPN.exe" "$next" || fail "$folder/MirtalVPN.exe is not the next build"
  while [[ -e "$folder/MirtalVPN.exe.old" ]] && ((SECONDS < deadline)); do sleep 0.5; done
  [[ ! -e "$folder/MirtalVPN.exe.old" ]] || fail "the old executable was not removed at the next start"
  if compgen -G "$folder/MirtalVPN-update-*" >/dev/null; then fail "a staged copy was left: $(ls "$folder")"; fi
}
end_clients() { "$wine_run" taskkill /f /im MirtalVPN.exe >/dev/null 2>&1 || true; }

echo "== installed under Program Files, with the service"
folder="$WINEPREFIX/drive_c/Program Files/Миртал VPN"
target='C:\Program Files\Миртал VPN\MirtalVPN.exe'
mkdir -p "$folder"
cp "$product" "$folder/MirtalVPN.exe"
"$wine_run" "$target" --install-service
update_from "$target"
# The service manager starts the service again a moment after it ended; it answers as the next build.
deadline=$((SECONDS + 60)) hello=
while ((SECONDS < deadline)); do
  hello=$("$wine_run" "$hello_client" 2>/dev/null | tr -d '\r' || true)
  grep -q "\"code\":$next_code" <<<"$hello" && break
  sleep 1
done
grep -q "\"code\":$next_code" <<<"$hello" || fail "the service did not come back as the next build: $hello"
echo "the service came back as code $next_code"
assert_replaced "$folder"
end_clients
"$wine_run" "$target" --uninstall-service

echo "== in a folder of the user's own, with no service"
folder="$WINEPREFIX/drive_c/Tools/MirtalVPN"
mkdir -p "$folder"
cp "$product" "$folder/MirtalVPN.exe"
update_from 'C:\Tools\MirtalVPN\MirtalVPN.exe'
assert_replaced "$folder"
end_clients
echo "updated by both roads"
