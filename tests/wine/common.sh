# Sourced by the scripts that drive the Windows client under Wine.

# Starts the Linux build's fake service and takes its settings into the environment, the CA's
# path as Windows names it (Wine's drive Z: is the Linux root). Sets service_pid.
#   start_fake_service DEVSERVICE WORK_FOLDER [FAKE SERVICE FLAG...]
start_fake_service() {
  local devservice=$1 work=$2
  shift 2
  "$devservice" --ca-file "$work/ca.pem" --env-file "$work/env" "$@" >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [[ -s "$work/env" ]] && break; sleep 0.1; done
  if [[ ! -s "$work/env" ]]; then
    cat "$work/service.log" >&2
    echo "the fake service did not start" >&2
    return 1
  fi
  set -a
  . "$work/env"
  set +a
  export MIRTAL_CA_FILE="Z:$MIRTAL_CA_FILE"
}

# The end of a script whose prefix is its own, in $work: Wine's processes, the fake service and
# the folder go.
end_own_prefix() {
  wineserver -k 2>/dev/null || true
  [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
}
