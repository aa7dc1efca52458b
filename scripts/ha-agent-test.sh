#!/usr/bin/env bash
# Checks the OCF resource agent debian/ocf/PelCID on its own, without a cluster: every action and
# exit code, run as Pacemaker's executor runs it (OCF_RESKEY_* in the environment), against a
# stand-in for PelCIDSvc written here. The stand-in on /SVC runs until SIGTERM (or ignores it
# when told to), on /STATUS answers from a file the test writes, else 0 while it runs and 3
# when not. Needs root (a run as another user is checked); a few seconds.
#   scripts/ha-agent-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
agent=$(pwd)/debian/ocf/PelCID

if [ "$(id -u)" -ne 0 ]; then
  echo "ha-agent-test: needs root" >&2
  exit 77
fi

work=$(mktemp -d /tmp/pelmar-ha-agent-XXXXXX)
chmod 0755 "$work"
cleanup() {
  set +e
  # Whatever a failed check left running: processes of this test's stand-in only.
  for dir in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -q "^PELMAR_SETTINGS_DIR=$work/"; then
      kill -KILL "${dir#/proc/}" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The stand-in. Its control files live in the settings directory, the one thing the agent passes
# on to the service's environment.
fake=$work/bin/PelCIDSvc
mkdir -p "$work/bin"
cat >"$fake" <<'EOF'
#!/bin/sh
ctl=$PELMAR_SETTINGS_DIR/fake
case "$1" in
/SVC)
  [ ! -e "$ctl/exit-at-once" ] || exit "$(cat "$ctl/exit-at-once")"
  if [ -e "$ctl/ignore-term" ]; then
    trap '' TERM
  else
    trap 'rm -f "$ctl/running"; exit 0' TERM
  fi
  echo $$ >"$ctl/running"
  echo $$ >>"$ctl/started"
  env >"$ctl/env"
  while :; do
    sleep 1 &
    wait $!
  done
  ;;
/STATUS)
  [ ! -e "$ctl/status" ] || exit "$(cat "$ctl/status")"
  [ -e "$ctl/running" ] && kill -0 "$(cat "$ctl/running")" 2>/dev/null && exit 0
  exit 3
  ;;
esac
exit 0
EOF
chmod 0755 "$fake"

settings=$work/settings
mkdir -p "$settings/fake"
chmod -R 0777 "$settings/fake"
piddir=$work/run

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok     $what"
  else
    failed=$((failed + 1))
    echo "FAILED $what"
  fi
}

# Runs an action of the agent as the executor would, with the given OCF_RESKEY_ assignments;
# sets RC and keeps the agent's messages in $work/agent.err.
ra() {
  local action=$1
  shift
  RC=0
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=svc \
    OCF_RESKEY_binary="$fake" OCF_RESKEY_settings="$settings" OCF_RESKEY_user=root \
    OCF_RESKEY_piddir="$piddir" OCF_RESKEY_rundir="$work/run" OCF_RESKEY_start_timeout_s=10 "$@" \
    "$agent" "$action" >"$work/agent.out" 2>"$work/agent.err" || RC=$?
}
rc_is() { [ "$RC" = "$1" ] || { echo "       exit code $RC, not $1; the agent said: $(cat "$work/agent.err")"; return 1; }; }
service_pid() { tail -n 1 "$settings/fake/started" 2>/dev/null || true; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
gone() { [ -n "$1" ] && ! kill -0 "$1" 2>/dev/null; }
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# Meta-data: well-formed, valid against the resource agents' DTD, every parameter there.
ra meta-data
check "meta-data exits 0" rc_is 0
check "meta-data is valid OCF XML" xmllint --noout --nonet --path /usr/share/resource-agents --dtdvalid /usr/share/resource-agents/ra-api-1.dtd "$work/agent.out"
for p in binary settings user start_timeout_s db_grace_s piddir rundir environment; do
  check "meta-data names the parameter $p" grep -q "<parameter name=\"$p\"" "$work/agent.out"
done
start_timeout=$(sed -n 's/.*action name="start" timeout="\([0-9]*\)s".*/\1/p' "$work/agent.out")
check "the start timeout of the meta-data exceeds start_timeout_s's default" test "${start_timeout:-0}" -gt 60

ra validate-all
check "validate-all: all well" rc_is 0
ra validate-all OCF_RESKEY_binary="$work/none"
check "validate-all: no program is not installed (5)" rc_is 5
ra validate-all OCF_RESKEY_settings="$work/none"
check "validate-all: no settings directory is not configured (6)" rc_is 6
ra validate-all OCF_RESKEY_user=no-such-user-pelmar
check "validate-all: an unknown user is not configured (6)" rc_is 6
ra validate-all OCF_RESKEY_start_timeout_s=soon
check "validate-all: a start wait that is no number is not configured (6)" rc_is 6
ra validate-all OCF_RESKEY_environment="PELMAR_SERIAL_DEVICE=/dev/ttyUSB%d nonsense"
check "validate-all: environment words that are no NAME=VALUE are not configured (6)" rc_is 6
mkdir -m 0700 "$work/private"
ra validate-all OCF_RESKEY_settings="$work/private" OCF_RESKEY_user=nobody
check "validate-all: settings the user cannot read are not configured (6)" rc_is 6
ra frobnicate
check "an unknown action is unimplemented (3)" rc_is 3
ra ""
check "no action is an argument error (2)" rc_is 2

ra monitor
check "monitor before start: not running (7)" rc_is 7
ra stop
check "stop of what is not running: success" rc_is 0

ra start
check "start: success" rc_is 0
pid=$(service_pid)
check "start: the service runs" alive "$pid"
check "start: its pid is in the pid file" grep -qx "$pid" "$piddir/PelCID-svc.pid"
check "start: the service leads a session of its own" test "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid"
check "start: INVOCATION_ID is set" grep -Eq '^INVOCATION_ID=[0-9a-f]{32}$' "$settings/fake/env"
check "start: PELMAR_SETTINGS_DIR is the settings parameter" grep -qx "PELMAR_SETTINGS_DIR=$settings" "$settings/fake/env"
check "start: RUNTIME_DIRECTORY is the rundir parameter" grep -qx "RUNTIME_DIRECTORY=$work/run" "$settings/fake/env"
check "start: no NOTIFY_SOCKET" bash -c "! grep -q '^NOTIFY_SOCKET=' '$settings/fake/env'"
check "start: no other environment" bash -c "! grep -q '^OCF_' '$settings/fake/env'"
ra monitor
check "monitor while recording (0): success" rc_is 0
ra start
check "start while running: success" rc_is 0
check "start while running: the same process" test "$(service_pid)" = "$pid"

echo 1 >"$settings/fake/status"
ra monitor
check "monitor while degraded (1): success" rc_is 0
echo 4 >"$settings/fake/status"
ra monitor
check "monitor when the state is unknown (4): failed (1)" rc_is 1
echo 3 >"$settings/fake/status"
ra monitor
check "monitor when the process runs but /STATUS says 3: failed (1)" rc_is 1

# A database outage: success within the grace, failure after it, forgotten once it ends.
echo 150 >"$settings/fake/status"
t0=$(now_ms)
ra monitor OCF_RESKEY_db_grace_s=2
check "monitor, database out of reach, within the grace: success" rc_is 0
check "monitor keeps the time the outage was first seen" test -s "$piddir/PelCID-svc.db-down"
for _ in $(seq 1 50); do
  ra monitor OCF_RESKEY_db_grace_s=2
  [ "$RC" = 0 ] || break
  sleep 0.2
done
t1=$(now_ms)
check "monitor, database out of reach past the grace: failed (1)" rc_is 1
check "monitor failed no sooner than the grace (2 s; took $((t1 - t0)) ms)" test $((t1 - t0)) -ge 2000
rm -f "$settings/fake/status"
ra monitor OCF_RESKEY_db_grace_s=2
check "monitor, database back: success" rc_is 0
check "monitor, database back: the outage is forgotten" test ! -e "$piddir/PelCID-svc.db-down"
echo 150 >"$settings/fake/status"
ra monitor OCF_RESKEY_db_grace_s=2
check "monitor, a new outage gets the grace again" rc_is 0
rm -f "$settings/fake/status"

ra stop
check "stop: success" rc_is 0
check "stop: the service is gone" gone "$pid"
check "stop: the service stopped on SIGTERM (its marker removed)" test ! -e "$settings/fake/running"
check "stop: no pid file left" test ! -e "$piddir/PelCID-svc.pid"
ra monitor
check "monitor after stop: not running (7)" rc_is 7
ra stop
check "stop again: success" rc_is 0

# More environment for the service.
ra start OCF_RESKEY_environment="PELMAR_SERIAL_DEVICE=/dev/ttyUSB%d PELMAR_EXTRA=*"
check "start with more environment: success" rc_is 0
check "start with more environment: the service has it, unglobbed" \
  bash -c "grep -qx 'PELMAR_SERIAL_DEVICE=/dev/ttyUSB%d' '$settings/fake/env' && grep -qx 'PELMAR_EXTRA=\*' '$settings/fake/env'"
ra stop
check "stop: success" rc_is 0

# A service that ignores SIGTERM is killed once the action's time (less the margin) is over.
touch "$settings/fake/ignore-term"
ra start
pid=$(service_pid)
t0=$(now_ms)
ra stop OCF_RESKEY_CRM_meta_timeout=20000
t1=$(now_ms)
check "stop of a service that ignores SIGTERM: success" rc_is 0
check "stop of a service that ignores SIGTERM: killed" gone "$pid"
check "stop waited for the orderly stop first ($((t1 - t0)) ms)" test $((t1 - t0)) -ge 4000
rm -f "$settings/fake/ignore-term" "$settings/fake/running"

# A start that never records ends what it started.
echo 3 >"$settings/fake/status"
t0=$(now_ms)
rm -f "$settings/fake/started"
ra start OCF_RESKEY_start_timeout_s=2
t1=$(now_ms)
pid=$(service_pid)
check "start that never records: failed (1)" rc_is 1
check "start that never records: waited start_timeout_s ($((t1 - t0)) ms)" test $((t1 - t0)) -ge 2000
check "start that never records: nothing left running" gone "$pid"
rm -f "$settings/fake/status" "$settings/fake/running"

echo 1 >"$settings/fake/exit-at-once"
ra start
check "start of a service that ends at once: failed (1)" rc_is 1
check "start of a service that ends at once: its exit code said" grep -q "exit code 1" "$work/agent.err"
rm -f "$settings/fake/exit-at-once"

# A service of the same store that the agent did not start (systemd's unit) still answers.
echo 0 >"$settings/fake/status"
ra stop
check "stop while another service of the store answers: failed (1)" rc_is 1
rm -f "$settings/fake/status"

# Another user: the service runs as that user, without a login shell.
rm -f "$settings/fake/started" "$settings/fake/env"
ra start OCF_RESKEY_user=nobody
pid=$(service_pid)
check "start as nobody: success" rc_is 0
check "start as nobody: the service runs as nobody" \
  test "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" = "$(id -u nobody)"
check "start as nobody: the runtime directory is nobody's" \
  test "$(stat -c %U "$work/run" 2>/dev/null)" = nobody
ra monitor OCF_RESKEY_user=nobody
check "monitor of the service run as nobody: success" rc_is 0
ra stop OCF_RESKEY_user=nobody
check "stop of the service run as nobody: success" rc_is 0
check "stop of the service run as nobody: gone" gone "$pid"

echo "ha-agent-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
