#!/usr/bin/env bash
# Under Wine: the product, copied to its place under Program Files, installs its service
# through Wine's service manager; the service answers "hello" on the real named pipe as this
# build from that place; the product removes the service again.
#   service_end_to_end.sh MIRTALVPN_EXE HELLO_CLIENT_EXE
# Runs in $WINEPREFIX (scripts/wine-suite sets one up), else in a prefix of its own.
set -euo pipefail
product=$1
client=$2

own_prefix=
if [[ -z "${WINEPREFIX:-}" ]]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
# Every program through the emulator, whose output goes through a file (see there).
wine_run="$(dirname "$0")/../../cmake/wine-run.sh"

# The service runs only from a folder that only the administrator may change.
folder="$WINEPREFIX/drive_c/Program Files/Миртал VPN"
target='C:\Program Files\Миртал VPN\MirtalVPN.exe'
mkdir -p "$folder"
cp "$product" "$folder/MirtalVPN.exe"

finish() {
  "$wine_run" "$target" --uninstall-service >/dev/null 2>&1 || true
  rm -rf "$folder"
  if [[ -n "$own_prefix" ]]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$own_prefix"
  fi
}
trap finish EXIT

# Exits 0 only once the service answered "hello" as this build from the target.
"$wine_run" "$target" --install-service

answer=$("$wine_run" "$client" | tr -d '\r')
echo "hello: $answer"
grep -q '"ok":true' <<<"$answer"
grep -q '"code":24' <<<"$answer"
# The path as JSON writes it: every backslash doubled.
expected_exe=${target//\\/\\\\}
grep -qiF "\"exe\":\"$expected_exe\"" <<<"$answer"

"$wine_run" "$target" --uninstall-service
if "$wine_run" sc query MirtalVPN >/dev/null 2>&1; then
  echo "the service is still registered after --uninstall-service" >&2
  exit 1
fi
if "$wine_run" "$client" >/dev/null 2>&1; then
  echo "something still answers on the control pipe after --uninstall-service" >&2
  exit 1
fi
echo "installed, answered as this build, removed"
