#!/usr/bin/env bash
# Two machines, one active: the built service under Debian's Pacemaker and Corosync on two
# nodes made on this machine, through a planned switchover and the death of the active node.
#
#   scripts/ha-test.sh [BUILD-DIR]         (BUILD-DIR: build; needs root, about 2 minutes)
#
# The machines:
#   - a "station" network namespace with a bridge (192.0.2.1/24, an address range kept for
#     tests) that holds the database server (the project's private Firebird instance on
#     HA_FB_PORT, default 3081), the development Core service and a receiver simulator;
#   - two nodes, node1 (192.0.2.11) and node2 (192.0.2.12), each a network namespace joined to
#     the bridge by a veth pair, with a mount namespace and a PID namespace of its own, running
#     Debian's corosync (two_node, token 1000 ms) and pacemakerd. Each node has a private /run,
#     /tmp, /dev/shm, /etc/corosync, /var/lib/pacemaker, /var/lib/corosync and /var/log/pacemaker, an
#     /etc/hosts naming both nodes, its own copy of the service's settings store and the agent
#     debian/ocf/PelCID as ocf:pelmar:PelCID. The service runs as HA_USER (default nobody), not
#     root, as the packaged service runs as pelcid.
# The cluster is configured with crmsh, as the README's "Two machines" shows: the service
# (ocf:pelmar:PelCID) with a floating address (ocf:heartbeat:IPaddr2, 192.0.2.100), colocated
# and ordered, resource stickiness 100. The test has no fencing device: stonith is disabled in
# its configuration (a station's cluster needs fencing; see the README).
#
# The receiver simulator streams reports (HA_INTERVAL_MS apart, default 200) to whichever node
# connects. Then:
#   1. planned switchover: "crm node standby" of the active node; the other takes over; the node
#      comes back online and the service stays where it is (stickiness);
#   2. the database server restarts (stopped until the agent's monitor has seen it out of reach,
#      then started), well within the agent's grace: the service stays where it is, on the same
#      receiver connection, and records again (HA_DB_RESTART=0 leaves this step out);
#   3. the node that is then active is killed: SIGKILL to its PID namespace's init, which ends
#      every process of it at once, and its link goes down; the survivor takes over.
# Checked: every report the simulator saw acknowledged is in CID_EVENTS; the receiver never had
# two connections at once (its CONNECTED and DISCONNECTED lines); the switchover, from the
# command to the next acknowledgement, took at most HA_SWITCHOVER_MAX_MS (5000) and resent no
# report more than once; the takeover, from the kill to the next acknowledgement, took at most
# HA_TAKEOVER_MAX_MS (10000); Pacemaker placed the service and the floating address where
# expected after each step. The figures are printed; exit code 0 when every check passed, 1
# when one failed, 2 when the run could not be set up, 77 when not run as root.
#
# Everything it starts (namespaces, links, processes, the Firebird instance, the work
# directory) is ended and removed however it ends; HA_KEEP=1 keeps the work directory (logs).
#
# Needs the built PelCIDSvc, tools/CoreService and tools/ReceiverSim, and the packages of
# scripts/install-deps.sh (corosync, pacemaker, crmsh, resource-agents).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/ha-test.sh [BUILD-DIR]   (see the comment at the top)" >&2
  exit 2
}
[ $# -le 1 ] || usage
[ "${1:-}" != "-h" ] && [ "${1:-}" != "--help" ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "ha-test: needs root (namespaces, a cluster); skipped" >&2
  exit 77
fi
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "ha-test: no build directory ${1:-build}" >&2; exit 2; }
for p in "$build/PelCIDSvc" "$build/tools/CoreService" "$build/tools/ReceiverSim"; do
  [ -x "$p" ] || { echo "ha-test: $p is missing; build it first" >&2; exit 2; }
done
for p in corosync pacemakerd crm crm_resource crm_mon cibadmin ip unshare nsenter setsid \
  /usr/bin/isql-fb xmllint; do
  command -v "$p" >/dev/null || { echo "ha-test: $p is missing; run scripts/install-deps.sh" >&2; exit 2; }
done
[ -x /usr/lib/ocf/resource.d/heartbeat/IPaddr2 ] ||
  { echo "ha-test: ocf:heartbeat:IPaddr2 is missing; run scripts/install-deps.sh" >&2; exit 2; }

interval_ms=${HA_INTERVAL_MS:-200}
switchover_max=${HA_SWITCHOVER_MAX_MS:-5000}
takeover_max=${HA_TAKEOVER_MAX_MS:-10000}
keep=${HA_KEEP:-0}
# The service's user, as the packaged service's pelcid: not root.
service_user=${HA_USER:-nobody}
id -u "$service_user" >/dev/null 2>&1 || { echo "ha-test: no user $service_user (HA_USER)" >&2; exit 2; }
db_restart=${HA_DB_RESTART:-1}
for v in interval_ms switchover_max takeover_max; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "ha-test: $v must be a whole number, not \"${!v}\"" >&2; exit 2; }
done

export PELMAR_FB_PORT=${HA_FB_PORT:-3081}
[ "$PELMAR_FB_PORT" != 3051 ] || { echo "ha-test: port 3051 is the tests' server; pick another" >&2; exit 2; }

work=$(mktemp -d /tmp/pelmar-ha-XXXXXX)
# The database server runs as user firebird, which must pass through the work directory.
chmod 0755 "$work"
export PELMAR_FB_DIR=$work/firebird
export PELMAR_FB_BIND=0.0.0.0
# shellcheck source=firebird-instance.sh
. scripts/firebird-instance.sh

tag=pelha$$
station=$tag-st
nodes=(node1 node2)
declare -A netns=([node1]=$tag-n1 [node2]=$tag-n2)
declare -A address=([node1]=192.0.2.11 [node2]=192.0.2.12)
station_ip=192.0.2.1
floating_ip=192.0.2.100
alias=ha_$$

note() { echo "ha-test: $*" >&2; }
say() { echo "$*" | tee -a "$work/summary.txt"; }

# ---------------------------------------------------------------------------------------------
# Everything started is ended on any exit.

declare -A init_pid=()   # a node's init (PID 1 of its PID namespace), as this namespace sees it
declare -A launcher=()   # the unshare process that waits for it
made_netns=()
receiver=""
core=""
fb_started=0
cleanup() {
  set +e
  local p ns
  for p in $receiver $core; do
    kill -TERM "$p" 2>/dev/null
  done
  # A node ends with its init: the kernel ends every process of its PID namespace.
  for n in "${!init_pid[@]}"; do
    kill -KILL "${init_pid[$n]}" 2>/dev/null
  done
  for p in $receiver $core "${launcher[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null
  done
  wait 2>/dev/null
  exec 7>&- 2>/dev/null
  if [ "$fb_started" = 1 ]; then
    scripts/firebird-stop.sh >/dev/null
  fi
  # Whatever is still in the namespaces made here is this test's, and goes with them.
  for ns in "${made_netns[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$p" 2>/dev/null
    done
  done
  for ns in "${made_netns[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  if [ "$keep" = 1 ]; then
    note "kept the work directory $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The clock in milliseconds, without a process: sets NOW.
now() {
  local t=${EPOCHREALTIME/./}
  NOW=$((t / 1000))
}

# Waits until the command succeeds, at most Seconds; false when it never did.
wait_until() {
  local seconds=$1 deadline
  shift
  now
  deadline=$((NOW + seconds * 1000))
  while :; do
    "$@" && return 0
    now
    [ "$NOW" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Runs a command inside a node: its mount, network and PID namespaces, crmsh's files in the
# work directory.
on() {
  local node=$1
  shift
  nsenter -t "${init_pid[$node]}" -m -n -p -- env HOME="$work/home" "$@"
}

# Runs a command in the station's namespace. A program started in the background is started with
# "ip netns exec" itself, which execs it, so that $! is the program's pid.
in_station() { ip netns exec "$station" "$@"; }

# ---------------------------------------------------------------------------------------------
# Network: the station's namespace with the bridge, a namespace per node joined to it.

ip netns add "$station"
made_netns+=("$station")
ip -n "$station" link set lo up
ip -n "$station" link add br0 type bridge
ip -n "$station" addr add "$station_ip/24" dev br0
ip -n "$station" link set br0 up
for n in "${nodes[@]}"; do
  ip netns add "${netns[$n]}"
  made_netns+=("${netns[$n]}")
  ip -n "${netns[$n]}" link set lo up
  ip -n "$station" link add "$n" type veth peer name eth0 netns "${netns[$n]}"
  ip -n "$station" link set "$n" master br0 up
  ip -n "${netns[$n]}" addr add "${address[$n]}/24" dev eth0
  ip -n "${netns[$n]}" link set eth0 up
done

# ---------------------------------------------------------------------------------------------
# The station: database server, database, receiver simulator, Core service.

now
setup_from=$NOW
in_station scripts/firebird-start.sh >"$work/firebird.out" 2>&1 || { cat "$work/firebird.out" >&2; exit 2; }
fb_started=1
in_station db/create-database.sh --no-forced-writes --alias "$alias" >"$work/create-database.out" 2>&1 ||
  { cat "$work/create-database.out" >&2; exit 2; }
isql() {
  in_station /usr/bin/isql-fb -q -ch UTF8 -user SYSDBA -password "$PELMAR_FB_PASSWORD" \
    "127.0.0.1/$PELMAR_FB_PORT:$alias" "$@"
}

# Ten accounts of four zones; report i of the stream names account i mod 10, and a group and
# zone that no other report of the run has, so that each acknowledgement has its own row.
accounts=10
awk -v A="$accounts" 'BEGIN {
  for (i = 0; i < 20000; i++) {
    j = i % A; c = int(i / A)
    zone = 1 + c % 4 + 4 * int(c / 1020); group = 1 + int(c / 4) % 255
    printf "report %04X %s 130 %02X %03X\n", 4096 + j, int(c / 4) % 2 ? "R" : "E", group, zone
  }
}' >"$work/receiver.txt"
ip netns exec "$station" "$build/tools/ReceiverSim" --tcp 0 --bind "$station_ip" --script "$work/receiver.txt" \
  --retries 1000 --interval "$interval_ms" --stay --quiet --log "$work/receiver.log" \
  </dev/null >"$work/receiver.out" 2>&1 &
receiver=$!
wait_until 20 grep -qs "^ReceiverSim: listening on " "$work/receiver.out" ||
  { note "the receiver simulator did not start:"; cat "$work/receiver.out" >&2; exit 2; }
receiver_address=$(sed -n 's/^ReceiverSim: listening on \([0-9.:]*\).*/\1/p' "$work/receiver.out")

{
  echo '{ "service": { "name": "ContactID" }, "channels": ['
  printf '{ "id": 1000, "name": "Receiver 1", "enabled": true, "comType": "tcp", "comAddress": "%s", "ackEvents": true, "receiverTimeout": 90 }' "$receiver_address"
  echo '], "accounts": ['
  awk -v A="$accounts" 'BEGIN {
    for (a = 0; a < A; a++)
      printf "%s{ \"id\": %d, \"name\": \"Account %d\", \"enabled\": true, \"number\": \"%04X\" }\n", a ? "," : "", 100000 + a, a, 4096 + a
  }'
  echo '], "zones": ['
  awk -v A="$accounts" 'BEGIN {
    for (a = 0; a < A; a++)
      for (z = 0; z < 4; z++)
        printf "%s{ \"id\": %d, \"name\": \"Zone %d\", \"account\": %d, \"number\": \"%03X\" }\n", a + z ? "," : "", 200000 + 4 * a + z, z + 1, 100000 + a, z + 1
  }'
  echo '] }'
} >"$work/installation.json"
cat >"$work/installation.sql" <<EOF
INSERT INTO CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, RECEIVER_TIMEOUT)
  VALUES (1000, 'Receiver 1', TRUE, TRUE, 1, '$receiver_address', 90);
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE A INTEGER = 0;
  DECLARE Z INTEGER;
BEGIN
  WHILE (A < $accounts) DO BEGIN
    INSERT INTO CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE)
      VALUES (100000 + :A, 'Account ' || :A, TRUE, 4096 + :A, FALSE);
    Z = 0;
    WHILE (Z < 4) DO BEGIN
      INSERT INTO CID_ACCOUNT_ZONES (ID, NAME, ENABLED, ACCOUNT_ID, ZONE_IDX, ZONE_TYPE)
        VALUES (200000 + 4 * :A + :Z, 'Zone ' || (:Z + 1), TRUE, 100000 + :A, :Z + 1, 0);
      Z = Z + 1;
    END
    A = A + 1;
  END
END^
SET TERM ; ^
COMMIT;
EOF
isql -b -i "$work/installation.sql" >"$work/installation-sql.out" 2>&1 ||
  { cat "$work/installation-sql.out" >&2; exit 2; }

# The Core service reads operator commands from a pipe held open here (none are sent).
mkfifo "$work/core.in"
exec 7<>"$work/core.in"
ip netns exec "$station" "$build/tools/CoreService" --port 0 --bind "$station_ip" "$work/installation.json" \
  <"$work/core.in" >"$work/core.out" 2>&1 7>&- &
core=$!
wait_until 60 grep -qs "^CoreService: listening on " "$work/core.out" ||
  { note "the Core service did not start:"; cat "$work/core.out" >&2; exit 2; }
core_port=$(sed -n 's/^CoreService: listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/core.out")

# ---------------------------------------------------------------------------------------------
# The service: each node's own settings store (the same values), seen by the node at one path.

settings=$work/settings
mkdir -p "$settings"
for n in "${nodes[@]}"; do
  key=$work/$n/settings/Software/PelMar/ContactID
  mkdir -p "$key/General" "$key/Database"
  printf 'Core service address = string "%s"\nCore service port = dword %s\nCore service password = string ""\n' \
    "$station_ip" "$core_port" >"$key/General/values.conf"
  (umask 077 && printf '%s\n' "Server address = string \"$station_ip\"" "Port number = dword $PELMAR_FB_PORT" \
    "Database name = string \"$alias\"" 'Username = string "SYSDBA"' \
    "Password = string \"$PELMAR_FB_PASSWORD\"" >"$key/Database/values.conf")
  chown -R "$service_user:" "$work/$n/settings"
  chmod -R go-rwx "$work/$n/settings"
done

# A copy of the program: the build directory may be where the service's user cannot go.
mkdir -p "$work/bin"
cp "$build/PelCIDSvc" "$work/bin/PelCIDSvc"

# ---------------------------------------------------------------------------------------------
# The cluster's files: corosync.conf, /etc/hosts, the agent, the configuration made with crmsh.

cat >"$work/corosync.conf" <<EOF
totem {
  version: 2
  cluster_name: pelmar-ha-test
  transport: knet
  crypto_cipher: none
  crypto_hash: none
  token: 1000
}
nodelist {
  node {
    ring0_addr: ${address[node1]}
    name: node1
    nodeid: 1
  }
  node {
    ring0_addr: ${address[node2]}
    name: node2
    nodeid: 2
  }
}
quorum {
  provider: corosync_votequorum
  two_node: 1
}
logging {
  to_logfile: yes
  logfile: /var/log/pacemaker/corosync.log
  to_stderr: no
  to_syslog: no
  timestamp: on
}
EOF
printf '127.0.0.1 localhost\n%s node1\n%s node2\n' "${address[node1]}" "${address[node2]}" >"$work/hosts"

# The resource agents a node sees: the packages' own and ours.
mkdir -p "$work/ocf/pelmar" "$work/ocf/heartbeat" "$work/ocf/pacemaker" "$work/home"
install -m 0755 debian/ocf/PelCID "$work/ocf/pelmar/PelCID"
ocf_mounts='mount --bind /usr/lib/ocf/resource.d/heartbeat "$0/heartbeat" &&
  mount --bind /usr/lib/ocf/resource.d/pacemaker "$0/pacemaker" &&
  mount --rbind "$0" /usr/lib/ocf/resource.d'

cat >"$work/cluster.crm" <<EOF
property stonith-enabled=false dc-deadtime=5s cluster-recheck-interval=1min
rsc_defaults resource-stickiness=100
primitive station-ip IPaddr2 \\
  params ip=$floating_ip cidr_netmask=24 \\
  op monitor interval=10s timeout=20s
primitive pelcid ocf:pelmar:PelCID \\
  params binary="$work/bin/PelCIDSvc" settings="$settings" user=$service_user start_timeout_s=60 db_grace_s=30 \\
  op start timeout=90s op stop timeout=60s op monitor interval=5s timeout=10s \\
  meta migration-threshold=3 failure-timeout=10min
colocation pelcid-with-ip inf: pelcid station-ip
order ip-before-pelcid Mandatory: station-ip pelcid
EOF
cibadmin --empty >"$work/cib.xml"
# crmsh checks the agents' parameters against their meta-data: it runs where ours is installed.
unshare -m --propagation private sh -c "$ocf_mounts"' &&
  cd "$1" && HOME=$1/home CIB_file=$1/cib.xml crm configure load update $1/cluster.crm' \
  "$work/ocf" "$work" >"$work/crm-configure.out" 2>&1 ||
  { note "crm configure failed:"; cat "$work/crm-configure.out" >&2; exit 2; }
grep -q 'provider="pelmar"' "$work/cib.xml" ||
  { note "crm configure wrote no PelCID resource:"; cat "$work/crm-configure.out" >&2; exit 2; }

# A node's init: its private directories, then corosync and pacemakerd; it stays as PID 1 and
# reaps what is left to it.
cat >"$work/node-init.sh" <<'EOF'
#!/bin/bash
set -euo pipefail
work=$1 node=$2 build=$3
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/resource-agents /run/crm /run/lock
chown hacluster:haclient /run/crm
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
for dir in /etc/corosync /var/lib/corosync /var/lib/pacemaker /var/log/pacemaker; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
# A private /tmp too (what a program keeps there, a socket say, is the node's own), with the
# test's directory and the build directory at their paths in it.
keep=()
for dir in "$work" "$build"; do
  case "$dir" in /tmp/*) keep+=("$dir") ;; esac
done
for i in "${!keep[@]}"; do
  mkdir -p "/run/test-keep/$i"
  mount --bind "${keep[i]}" "/run/test-keep/$i"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
for i in "${!keep[@]}"; do
  mkdir -p "${keep[i]}"
  mount --bind "/run/test-keep/$i" "${keep[i]}"
  umount "/run/test-keep/$i"
done
mount --bind "$work/$node/log" /var/log/pacemaker
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/$node/settings" "$work/settings"
mount --bind /usr/lib/ocf/resource.d/heartbeat "$work/ocf/heartbeat"
mount --bind /usr/lib/ocf/resource.d/pacemaker "$work/ocf/pacemaker"
mount --rbind "$work/ocf" /usr/lib/ocf/resource.d
cp "$work/corosync.conf" /etc/corosync/corosync.conf
mkdir -p /var/lib/pacemaker/cib /var/lib/pacemaker/pengine /var/lib/pacemaker/blackbox /var/lib/pacemaker/cores
install -m 0600 "$work/cib.xml" /var/lib/pacemaker/cib/cib.xml
chown -R hacluster:haclient /var/lib/pacemaker
chmod 0750 /var/lib/pacemaker/cib /var/lib/pacemaker/pengine
export PCMK_logfile=/var/log/pacemaker/pacemaker.log PCMK_logfacility=none
corosync -f </dev/null >/var/log/pacemaker/corosync.out 2>&1 &
for _ in $(seq 1 300); do
  corosync-cfgtool -s >/dev/null 2>&1 && break
  sleep 0.1
done
pacemakerd </dev/null >/var/log/pacemaker/pacemakerd.out 2>&1 &
echo ready >"$work/$node/init.ready"
while :; do
  wait || true
done
EOF
chmod 0755 "$work/node-init.sh"

# ---------------------------------------------------------------------------------------------
# The nodes

start_node() {
  local n=$1 child
  mkdir -p "$work/$n/log"
  chown hacluster:haclient "$work/$n/log"
  ip netns exec "${netns[$n]}" unshare --mount --pid --fork --mount-proc --propagation private \
    "$work/node-init.sh" "$work" "$n" "$build" </dev/null >"$work/$n/init.out" 2>&1 7>&- &
  launcher[$n]=$!
  # Its init is the unshare process's one child.
  child=""
  for _ in $(seq 1 100); do
    child=$(cat /proc/"${launcher[$n]}"/task/*/children 2>/dev/null | tr -d ' ') || true
    [ -z "$child" ] || break
    sleep 0.1
  done
  [ -n "$child" ] || { note "$n did not start: $(cat "$work/$n/init.out")"; exit 2; }
  init_pid[$n]=$child
}

# The node the service runs on, as Pacemaker says, asked on node $1; empty when none.
located() {
  on "$1" crm_resource --locate --resource pelcid 2>"$work/located.err" |
    sed -n 's/^resource pelcid is running on: \([a-z0-9]*\).*/\1/p' | head -n 1
}

# The receiver log's events past a time.
acks_after() { awk -v t="$1" '$1 > t && $2 == "ACK"' "$work/receiver.log" 2>/dev/null; }
first_ack_after() { acks_after "$1" | awk '{ print $1; exit }'; }
# The time of the first CONNECTED from an address past a time; empty when none.
connected_after() {
  awk -v t="$1" -v a="$2:" '$1 > t && $2 == "CONNECTED" && index($3, a) == 1 { print $1; exit }' \
    "$work/receiver.log" 2>/dev/null
}
# The first acknowledgement past a time that came over a connection from the address.
ack_from_after() {
  local t=$1 addr=$2 c
  c=$(connected_after "$t" "$addr")
  [ -n "$c" ] || return 1
  ACK_AT=$(first_ack_after "$c")
  CONNECTED_AT=$c
  [ -n "$ACK_AT" ]
}
# The node whose eth0 holds the floating address; empty when none.
ip_holder() {
  local n
  for n in "${nodes[@]}"; do
    [ -n "${init_pid[$n]:-}" ] || continue
    ip -n "${netns[$n]}" -o -4 addr show dev eth0 2>/dev/null | grep -q " $floating_ip/" && echo "$n"
  done
  return 0
}
ack_after_db() {
  DB_ACK_AT=$(first_ack_after "$db_back_at")
  [ -n "$DB_ACK_AT" ]
}
acked_count() { grep -c " ACK " "$work/receiver.log" 2>/dev/null || true; }
# Waits until Count more reports are acknowledged, at most Seconds.
wait_more_acks() {
  WANT=$(($(acked_count) + $1))
  wait_until "$2" acked_enough
}
acked_enough() { [ "$(acked_count)" -ge "$WANT" ]; }

show_logs() {
  local n
  for n in "${nodes[@]}"; do
    note "--- $n: the agent's and Pacemaker's last lines"
    grep -hE 'PelCID|pelcid|error|warning' "$work/$n/log/pacemaker.log" 2>/dev/null | tail -n 25 >&2
  done
  note "--- the receiver simulator's last lines"
  tail -n 15 "$work/receiver.log" >&2 2>/dev/null
}
fail_setup() {
  note "$*"
  show_logs
  exit 2
}

now
nodes_from=$NOW
for n in "${nodes[@]}"; do
  start_node "$n"
done
for n in "${nodes[@]}"; do
  wait_until 60 test -e "$work/$n/init.ready" || fail_setup "$n: corosync did not start"
done

# Formed: the service runs on a node, and the receiver has an acknowledgement from it.
service_placed() { [ -n "$(located node1)" ]; }
wait_until 120 service_placed ||
  fail_setup "the cluster did not start the service within 120 s: $(cat "$work/located.err")"
now
formed=$NOW
first=$(located node1)
wait_until 120 ack_from_after "$nodes_from" "${address[$first]}" ||
  fail_setup "no report acknowledged by $first within 120 s of its start"
first_ack=$ACK_AT
wait_more_acks 20 60 || fail_setup "the stream from $first stalled"

# After a move to NODE begun at FROM (ms): MOVED 1 when NODE's connection brought an
# acknowledgement within 60 s (MOVED_CONNECTED, MOVED_ACK: when), else 0; MOVED_LOCATED where
# Pacemaker has the service, MOVED_IP who holds the floating address.
moved_to() {
  MOVED=1 MOVED_CONNECTED="" MOVED_ACK=""
  if wait_until 60 ack_from_after "$1" "${address[$2]}"; then
    MOVED_CONNECTED=$CONNECTED_AT MOVED_ACK=$ACK_AT
  else
    MOVED=0
  fi
  MOVED_LOCATED=$(located "$2")
  MOVED_IP=$(ip_holder)
}

# ---------------------------------------------------------------------------------------------
# 1. Planned switchover: the active node to standby.

active=$first
other=node1
[ "$active" != node1 ] || other=node2
now
switch_at=$NOW
on "$other" crm node standby "$active" >"$work/standby.out" 2>&1 ||
  fail_setup "crm node standby $active failed: $(cat "$work/standby.out")"
moved_to "$switch_at" "$other"
switch_ok=$MOVED switch_connected=$MOVED_CONNECTED switch_ack=$MOVED_ACK
located_after_switch=$MOVED_LOCATED ip_after_switch=$MOVED_IP
on "$other" crm node online "$active" >"$work/online.out" 2>&1 ||
  fail_setup "crm node online $active failed: $(cat "$work/online.out")"
wait_more_acks 20 60 || fail_setup "the stream stalled after the switchover"
# Stickiness: the service stays where it is when the node comes back.
located_after_online=$(located "$other")

# ---------------------------------------------------------------------------------------------
# 2. Unless HA_DB_RESTART=0, the database server restarts, within the agent's grace: the service
# stays where it runs, on the same receiver connection, and records again once the database is
# back.

db_node=${located_after_online:-$other}
located_after_db=$db_node
outage_seen() { on "$db_node" test -e /run/resource-agents/PelCID-pelcid.db-down; }
outage_over() { ! outage_seen; }
now
db_stop_at=$NOW
if [ "$db_restart" = 1 ]; then
  connections_before=$(grep -c " CONNECTED " "$work/receiver.log" || true)
  in_station scripts/firebird-stop.sh >>"$work/firebird.out" 2>&1 || fail_setup "the database server did not stop"
  # The monitor (every 5 s) has seen the database out of reach and kept the service running.
  db_seen=1
  wait_until 30 outage_seen || db_seen=0
  in_station scripts/firebird-start.sh >>"$work/firebird.out" 2>&1 ||
    { cat "$work/firebird.out" >&2; fail_setup "the database server did not start again"; }
  now
  db_back_at=$NOW
  db_ok=1
  wait_until 60 ack_after_db || db_ok=0
  db_forgotten=1
  wait_until 30 outage_over || db_forgotten=0
  located_after_db=$(located "$db_node")
  connections_after_db=$(grep -c " CONNECTED " "$work/receiver.log" || true)
  [ "$db_ok" = 0 ] || wait_more_acks 10 60 || note "the stream stalled after the database came back"
fi

# ---------------------------------------------------------------------------------------------
# 3. The active node dies: every process of it at once, then its link (a dead machine answers no
# ARP for the floating address).

dead=${located_after_db:-$db_node}
survivor=node1
[ "$dead" != node1 ] || survivor=node2
now
kill_at=$NOW
kill -KILL "${init_pid[$dead]}"
wait_until 30 bash -c "! kill -0 ${launcher[$dead]} 2>/dev/null" || note "$dead's processes did not end within 30 s"
ip -n "$station" link set "$dead" down
unset "init_pid[$dead]"
moved_to "$kill_at" "$survivor"
takeover_ok=$MOVED takeover_connected=$MOVED_CONNECTED takeover_ack=$MOVED_ACK
located_after_kill=$MOVED_LOCATED ip_after_kill=$MOVED_IP
wait_more_acks 20 60 || note "the stream stalled after the takeover"

# ---------------------------------------------------------------------------------------------
# The end: the receiver first (its log is then complete), then the rows.

now
end_at=$NOW
kill -TERM "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
receiver=""

isql -o "$work/rows.txt" <<<"SET HEADING OFF; SELECT ACCOUNT_IDX, GROUP_IDX, ZONE_IDX FROM CID_EVENTS;" ||
  fail_setup "the rows could not be read"
awk '$2 == "ACK" { print "receiver", $4 }' "$work/receiver.log" >"$work/acked.txt"
read -r acked missing duplicates unacked_rows rows < \
  <(awk -f scripts/match-rows.awk "$work/rows.txt" "$work/acked.txt")

# Connections: each CONNECTED must follow the DISCONNECTED of the one before; a connection that
# came while another was open shows as "replaced by a new connection".
read -r connections overlaps < <(awk '
  $2 == "CONNECTED" { n++; if (open) over++; open = 1 }
  $2 == "DISCONNECTED" { if ($0 ~ /replaced by a new connection/) over++; open = 0 }
  END { print n + 0, over + 0 }' "$work/receiver.log")
connection_list=$(awk '$2 == "CONNECTED" { split($3, a, ":"); printf "%s%s", s, a[1]; s = " " }' "$work/receiver.log")

# Resends around the switchover: the most attempts of any report acknowledged from the command
# until 10 s after the first acknowledgement of the new node (or the database restart, whose
# reports wait and are sent again).
switch_window_end=$((${switch_ack:-$switch_at} + 10000))
[ "$switch_window_end" -lt "$db_stop_at" ] || switch_window_end=$db_stop_at
switch_attempts=$(awk -v from="$switch_at" -v to="$switch_window_end" '
  $1 >= from && $1 <= to && $2 == "ACK" {
    for (i = 5; i <= NF; i++) if ($i ~ /^attempts=/) { v = substr($i, 10) + 0; if (v > m) m = v }
  }
  END { print m + 0 }' "$work/receiver.log")
resent=$(grep -c " RESEND " "$work/receiver.log" || true)
failed=$(grep -c " FAILED " "$work/receiver.log" || true)

# ---------------------------------------------------------------------------------------------
# Figures and verdict

verdict=()
say "ha-test: two nodes (corosync $(corosync -v | sed -n 's/.*version .\([0-9.]*\).*/\1/p' | head -n 1), pacemaker $(pacemakerd --version | awk 'NR == 1 { print $2 }')), a report every $interval_ms ms"
say "set-up: station ready after $((nodes_from - setup_from)) ms; service started on $first $((formed - nodes_from)) ms after the nodes, first report acknowledged after $((first_ack - nodes_from)) ms"
if [ "$switch_ok" = 1 ]; then
  switchover=$((switch_ack - switch_at))
  say "switchover (crm node standby $active): $other connected after $((switch_connected - switch_at)) ms, next acknowledgement after $switchover ms (at most $switchover_max); most attempts of a report: $switch_attempts"
  [ "$switchover" -le "$switchover_max" ] || verdict+=("the switchover took $switchover ms, more than $switchover_max")
  [ "$switch_attempts" -le 2 ] || verdict+=("a report was sent $switch_attempts times around the switchover")
else
  say "switchover (crm node standby $active): no acknowledgement from $other within 60 s"
  verdict+=("no switchover to $other")
fi
[ "$located_after_switch" = "$other" ] || verdict+=("after the standby Pacemaker placed the service on \"$located_after_switch\", not $other")
[ "$ip_after_switch" = "$other" ] || verdict+=("after the standby the floating address was on \"$ip_after_switch\", not $other")
[ "$located_after_online" = "$other" ] || verdict+=("when $active came back the service moved to \"$located_after_online\" (stickiness)")
if [ "$db_restart" != 1 ]; then
  :
elif [ "$db_ok" = 1 ]; then
  say "database restart: out of reach for $((db_back_at - db_stop_at)) ms (the monitor saw it: $([ "$db_seen" = 1 ] && echo yes || echo no)); next acknowledgement $((DB_ACK_AT - db_back_at)) ms after it was back; the service stayed on $located_after_db, $((connections_after_db - connections_before)) new receiver connections"
else
  say "database restart: no acknowledgement within 60 s of the database's return"
  verdict+=("the service did not record again after the database restart")
fi
if [ "$db_restart" = 1 ]; then
  [ "$db_seen" = 1 ] || verdict+=("the monitor on $db_node never saw the database out of reach")
  [ "$db_forgotten" = 1 ] || verdict+=("the monitor on $db_node did not forget the outage once the database was back")
  [ "$located_after_db" = "$db_node" ] || verdict+=("after the database restart the service ran on \"$located_after_db\", not $db_node")
  [ "$connections_after_db" = "$connections_before" ] || verdict+=("the service was restarted or moved during the database restart")
fi
if [ "$takeover_ok" = 1 ]; then
  takeover=$((takeover_ack - kill_at))
  say "takeover (SIGKILL to $dead's init): $survivor connected after $((takeover_connected - kill_at)) ms, next acknowledgement after $takeover ms (at most $takeover_max)"
  [ "$takeover" -le "$takeover_max" ] || verdict+=("the takeover took $takeover ms, more than $takeover_max")
else
  say "takeover (SIGKILL to $dead's init): no acknowledgement from $survivor within 60 s"
  verdict+=("no takeover by $survivor")
fi
[ "$located_after_kill" = "$survivor" ] || verdict+=("after the kill Pacemaker placed the service on \"$located_after_kill\", not $survivor")
[ "$ip_after_kill" = "$survivor" ] || verdict+=("after the kill the floating address was on \"$ip_after_kill\", not $survivor")
say "receiver: $connections connections ($connection_list), $overlaps while another was open; reports acknowledged $acked, resent $resent times, failed $failed, over $(((end_at - first_ack) / 1000)) s"
say "rows in CID_EVENTS: $rows; acknowledged but missing: $missing; recorded more often than acknowledged: $duplicates; recorded, never acknowledged: $unacked_rows"
[ "$overlaps" = 0 ] || verdict+=("the receiver had two connections at once $overlaps times")
[ "$missing" = 0 ] || verdict+=("$missing acknowledged reports are not in the database")
[ "$acked" -gt 0 ] || verdict+=("no report was acknowledged")
[ "$failed" = 0 ] || verdict+=("$failed reports failed at the simulator")

if [ ${#verdict[@]} -eq 0 ]; then
  say "ha-test: PASS"
  exit 0
fi
show_logs
say "ha-test: FAIL"
for v in "${verdict[@]}"; do
  say "  - $v"
done
exit 1
