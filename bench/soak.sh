#!/usr/bin/env bash
# Soak of the built service under faults, or at the size of a whole station.
#
#   bench/soak.sh MINUTES [BUILD-DIR]            (BUILD-DIR: build)
#   SOAK_SCALE=station bench/soak.sh 5
#
# Runs PelCIDSvc /SVC /DEBUG against a Firebird server instance of its own (127.0.0.1:3071,
# never the tests' 3051), the development Core service and one receiver simulator per channel,
# which together send a steady stream of reports (50/s). One receiver is AES-encrypted (its key
# in the channel's settings key Channels/<ID>), one talks over a serial pseudo-terminal, the
# rest over plain TCP. For MINUTES it then
#   - stops the database server for SOAK_DB_DOWN s every SOAK_DB_EVERY s,
#   - has the Core service drop the service's connection every SOAK_CORE_EVERY s,
#   - breaks one receiver's TCP connection every SOAK_KILL_EVERY s (the simulator sends the
#     frame that was waiting again on the next connection),
#   - samples the service's resident memory, open descriptors, threads and CPU every
#     SOAK_SAMPLE_EVERY s.
# The faults come at a fixed offset past the sampling instants, so that no fault is always
# caught by the same sample. At the end it checks that every report a simulator saw acknowledged
# is in CID_EVENTS (none missing; reports recorded more often than acknowledged are counted),
# that every receiver got reports through, and that memory, descriptors and threads are flat:
# after the warm-up, the mean of the last quarter of the samples no more than SOAK_FLAT % above
# the mean of the first quarter (less is no leak: the service gives free heap back after a list
# load). It prints the samples, the start-up time, the handling time of a report
# (first sending to acknowledgement, from the simulators' logs) and a verdict; the exit code is 1
# when something is missing or not flat, 2 for bad arguments or a run that could not be set up.
#
# SOAK_SCALE=station is a station's size: 128 channels, 20 000 accounts with 4 zones each
# (80 000 zones), and an idle minute before the reports start (the receivers connected and
# sending link tests only), whose CPU is reported.
#
# SOAK_PANELS=N adds alarm panels over IP: one DC-09 channel (ID 999, on 127.0.0.1:SOAK_PANEL_PORT)
# and N panels of the panel simulator, each with an account of its own (added to the
# installation after the receivers'), a TCP connection kept open, NULL polls every 30 s, and
# SOAK_PANEL_RATE reports per second of all panels together. Their reports are checked, timed
# and counted like the receivers', and also on their own.
#
# Output (SOAK_OUT, default bench/results/soak-<date>/): samples.tsv (one line per sample),
# summary.txt (what was printed), soak.png (gnuplot, when installed).
#
# Environment, all optional (times in seconds):
#   SOAK_SCALE        soak (default) or station: the defaults of the next three and SOAK_IDLE
#   SOAK_CHANNELS     receivers, one channel each (16; station 128)
#   SOAK_ACCOUNTS     accounts in the installation (1000; station 20000)
#   SOAK_ZONES        zones of each account (4)
#   SOAK_RATE         reports per second of all receivers together (50)
#   SOAK_AES          1: receiver 1 is encrypted (default); 0: plain
#   SOAK_SERIAL       1: receiver 2 is on a serial pseudo-terminal (default); 0: TCP
#   SOAK_DB_EVERY     database server stopped this often (600), 0: never
#   SOAK_DB_DOWN      for this long (10)
#   SOAK_CORE_EVERY   Core connection dropped this often (300), 0: never
#   SOAK_KILL_EVERY   a receiver's connection broken this often (60), 0: never
#   SOAK_SAMPLE_EVERY sampling interval (60)
#   SOAK_WARMUP       samples before this are left out of the flatness check (120)
#   SOAK_FLAT         the flatness tolerance in per cent (5)
#   SOAK_IDLE         an idle time before the reports start whose CPU is measured (0; station 60)
#   SOAK_PANELS       IP panels on a DC-09 channel (0: none)
#   SOAK_PANEL_RATE   reports per second of all panels together (50)
#   SOAK_PANEL_PORT   the DC-09 channel's port (3081)
#   SOAK_PANEL_AES    1: the panels encrypt (the channel's key); 0: plain (default)
#   SOAK_FB_PORT      the soak's Firebird server port (3071); SOAK_FB_DIR its directory
#                     (/tmp/pelmar-firebird-soak-PORT)
#   SOAK_OUT          output directory
#   SOAK_KEEP         1: keep the work directory (logs, installation, scripts) and the database
#
# Needs the built PelCIDSvc, tools/CoreService, tools/ReceiverSim (and tools/PanelSim):
#   ninja -C build PelCIDSvc CoreService ReceiverSim PanelSim
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/soak.sh MINUTES [BUILD-DIR]   (see the comment at the top for the settings)" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
minutes=$1
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || usage
build=$(cd "${2:-build}" && pwd) || usage
for p in "$build/PelCIDSvc" "$build/tools/CoreService" "$build/tools/ReceiverSim"; do
  [ -x "$p" ] || { echo "soak: $p is missing; build it first" >&2; exit 2; }
done

scale=${SOAK_SCALE:-soak}
case "$scale" in
  soak) channels=16 accounts=1000 idle=0 ;;
  station) channels=128 accounts=20000 idle=60 ;;
  *) echo "soak: SOAK_SCALE is soak or station, not \"$scale\"" >&2; exit 2 ;;
esac
channels=${SOAK_CHANNELS:-$channels}
accounts=${SOAK_ACCOUNTS:-$accounts}
zones=${SOAK_ZONES:-4}
rate=${SOAK_RATE:-50}
aes=${SOAK_AES:-1}
serial=${SOAK_SERIAL:-1}
db_every=${SOAK_DB_EVERY:-600}
db_down=${SOAK_DB_DOWN:-10}
core_every=${SOAK_CORE_EVERY:-300}
kill_every=${SOAK_KILL_EVERY:-60}
sample_every=${SOAK_SAMPLE_EVERY:-60}
warmup=${SOAK_WARMUP:-120}
flat=${SOAK_FLAT:-5}
idle=${SOAK_IDLE:-$idle}
keep=${SOAK_KEEP:-0}
panels=${SOAK_PANELS:-0}
panel_rate=${SOAK_PANEL_RATE:-50}
panel_port=${SOAK_PANEL_PORT:-3081}
panel_aes=${SOAK_PANEL_AES:-0}
for v in channels accounts zones rate db_every db_down core_every kill_every sample_every warmup \
  flat idle panels panel_rate panel_port; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "soak: $v must be a whole number, not \"${!v}\"" >&2; exit 2; }
done
[ "$channels" -ge 1 ] && [ "$channels" -le 999 ] || { echo "soak: 1 to 999 channels" >&2; exit 2; }
[ "$accounts" -ge "$channels" ] && [ "$accounts" -le 61439 ] ||
  { echo "soak: from one account per channel up to 61439 accounts" >&2; exit 2; }
[ "$zones" -ge 1 ] && [ "$zones" -le 4 ] || { echo "soak: 1 to 4 zones per account" >&2; exit 2; }
[ "$rate" -ge 1 ] && [ "$sample_every" -ge 1 ] || { echo "soak: rate and sampling interval above 0" >&2; exit 2; }
[ "$serial" = 0 ] || [ "$channels" -ge 2 ] || serial=0
[ $((accounts + panels)) -le 61439 ] || { echo "soak: at most 61439 accounts and panels" >&2; exit 2; }
if [ "$panels" -gt 0 ]; then
  [ -x "$build/tools/PanelSim" ] || { echo "soak: $build/tools/PanelSim is missing; build it first" >&2; exit 2; }
  [ "$panel_rate" -ge 1 ] || { echo "soak: a panel rate above 0" >&2; exit 2; }
fi

# The soak's own database server; the tests' instance on 3051 is never touched.
export PELMAR_FB_PORT=${SOAK_FB_PORT:-3071}
[ "$PELMAR_FB_PORT" != 3051 ] || { echo "soak: port 3051 is the tests' server; pick another" >&2; exit 2; }
export PELMAR_FB_DIR=${SOAK_FB_DIR:-/tmp/pelmar-firebird-soak-$PELMAR_FB_PORT}
# shellcheck source=../scripts/firebird-instance.sh
. scripts/firebird-instance.sh
fb_client_env

out=${SOAK_OUT:-bench/results/soak-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/pelmar-soak-XXXXXX)
alias=soak_$(date +%s)_$$
summary=$out/summary.txt
: >"$summary"

say() { echo "$*" | tee -a "$summary"; }
note() { echo "soak: $*" >&2; }

# ---------------------------------------------------------------------------------------------
# Everything started is ended on any exit.

sims=()       # receiver simulators by index
panelsim=""   # the panel simulator
service=""    # PelCIDSvc
core=""       # the development Core service
outage=""     # a running stop-and-start of the database server
fb_started=0
cleanup() {
  set +e
  for p in "${sims[@]}" $panelsim $service $core $outage; do
    kill -TERM "$p" 2>/dev/null
  done
  for p in "${sims[@]}" $panelsim $service $core $outage; do
    for _ in $(seq 1 100); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null
  done
  wait 2>/dev/null
  exec 7>&- 2>/dev/null
  if [ "$fb_started" = 1 ]; then
    if [ "$keep" != 1 ]; then
      /usr/bin/isql-fb -q -user SYSDBA -password "$PELMAR_FB_PASSWORD" \
        "127.0.0.1/$PELMAR_FB_PORT:$alias" <<<"DROP DATABASE;" >/dev/null 2>&1
      sed -i "/^$alias = /d" "$PELMAR_FB_DIR/databases.conf" 2>/dev/null
    fi
    scripts/firebird-stop.sh >/dev/null
  fi
  if [ "$keep" = 1 ]; then
    note "kept the work directory $work (database $alias on the stopped instance $PELMAR_FB_DIR)"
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

# Waits until File has a line matching Pattern (grep -E), at most Seconds; false when not.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------------------------------------
# Database server and database

scripts/firebird-start.sh >"$work/firebird.out" 2>&1 || { cat "$work/firebird.out" >&2; exit 2; }
fb_started=1
db/create-database.sh --alias "$alias" >"$work/create-database.out" 2>&1 ||
  { cat "$work/create-database.out" >&2; exit 2; }
isql() {
  /usr/bin/isql-fb -q -ch UTF8 -user SYSDBA -password "$PELMAR_FB_PASSWORD" \
    "127.0.0.1/$PELMAR_FB_PORT:$alias" "$@"
}

# ---------------------------------------------------------------------------------------------
# Receiver simulators. Receiver k (from 0) reports the accounts k, k + channels, k + 2 channels,
# ... in turn; in round c of them, zone 1 + c mod 4 of group 1 + (c div 4) mod 255, an alarm
# (E130) in rounds 0-3, a restore (R130) in rounds 4-7 and so on. Account, group and zone name
# each report of a run once (after 1020 rounds the zones go on above the installed ones), so
# that every acknowledged report can be found in the database. The first report goes out at
# once; the others after the file "go" exists, one every channels/rate seconds from each
# receiver, the receivers spread evenly over that period.

aes_key=01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10
aes_index=-1
serial_index=-1
[ "$aes" = 0 ] || aes_index=0
[ "$serial" = 0 ] || serial_index=1
period_ms=$((channels * 1000 / rate))
per_receiver=$(((minutes * 60 + idle + 60) * rate * 12 / 10 / channels + 10))

write_script() {
  local k=$1
  awk -v k="$k" -v R="$channels" -v A="$accounts" -v N="$per_receiver" \
    -v phase=$((k * period_ms / channels)) -v go="$work/go" '
    BEGIN {
      n = int((A - 1 - k) / R) + 1
      for (i = 0; i < N; i++) {
        j = i % n; c = int(i / n)
        zone = 1 + c % 4 + 4 * int(c / 1020); group = 1 + int(c / 4) % 255
        printf "report %04X %s 130 %02X %03X\n", 4096 + k + R * j, int(c / 4) % 2 ? "R" : "E", group, zone
        if (i == 0) printf "await %s\nwait %d\n", go, phase
      }
    }' >"$work/receiver$k.txt"
}

start_receiver() {
  local k=$1 link=(--tcp 0)
  [ "$k" != "$serial_index" ] || link=(--serial)
  [ "$k" != "$aes_index" ] || link+=(--key "$aes_key")
  # A report waits for its acknowledgement for as long as the database is away: never failed.
  "$build/tools/ReceiverSim" "${link[@]}" --script "$work/receiver$k.txt" --retries 1000 \
    --interval "$period_ms" --stay --quiet --log "$work/receiver$k.log" >"$work/receiver$k.out" 2>&1 7>&- </dev/null &
  sims[k]=$!
}

for ((k = 0; k < channels; k++)); do
  write_script "$k"
  start_receiver "$k"
done
addresses=()
serial_device=""
for ((k = 0; k < channels; k++)); do
  wait_for "$work/receiver$k.out" "^ReceiverSim: (listening on|serial device) " 20 ||
    { note "receiver $((k + 1)) did not start:"; cat "$work/receiver$k.out" >&2; exit 2; }
  if [ "$k" = "$serial_index" ]; then
    serial_device=$(sed -n 's/^ReceiverSim: serial device //p' "$work/receiver$k.out")
  else
    addresses[k]=$(sed -n 's/^ReceiverSim: listening on \([0-9.:]*\).*/\1/p' "$work/receiver$k.out")
  fi
done

# ---------------------------------------------------------------------------------------------
# The installation: channel 1000 + k for receiver k, account 100000 + a numbered 1000 + a (hex),
# its zones 200000 + 4a + z numbered 001..; the same rows in the database as the Core service
# hands out, as in a station's installation database.

{
  echo '{ "service": { "name": "ContactID" }, "channels": ['
  for ((k = 0; k < channels; k++)); do
    [ "$k" = 0 ] || echo ','
    if [ "$k" = "$serial_index" ]; then
      printf '{ "id": %d, "name": "Receiver %d", "enabled": true, "comType": "serial", "comAddress": "1/9600-8-N-1", "ackEvents": true, "receiverTimeout": 90 }' $((1000 + k)) $((k + 1))
    else
      printf '{ "id": %d, "name": "Receiver %d", "enabled": true, "comType": "tcp", "comAddress": "%s", "ackEvents": true, "receiverTimeout": 90 }' $((1000 + k)) $((k + 1)) "${addresses[k]}"
    fi
  done
  [ "$panels" = 0 ] ||
    printf ', { "id": 999, "name": "IP panels", "enabled": true, "comType": "dc09", "comAddress": "127.0.0.1:%d", "receiverTimeout": 90 }' "$panel_port"
  echo '], "accounts": ['
  awk -v A=$((accounts + panels)) 'BEGIN {
    for (a = 0; a < A; a++)
      printf "%s{ \"id\": %d, \"name\": \"Account %d\", \"enabled\": true, \"number\": \"%04X\" }\n", a ? "," : "", 100000 + a, a, 4096 + a
  }'
  echo '], "zones": ['
  awk -v A=$((accounts + panels)) -v Z="$zones" 'BEGIN {
    for (a = 0; a < A; a++)
      for (z = 0; z < Z; z++)
        printf "%s{ \"id\": %d, \"name\": \"Zone %d\", \"account\": %d, \"number\": \"%03X\" }\n", a + z ? "," : "", 200000 + 4 * a + z, z + 1, 100000 + a, z + 1
  }'
  echo '] }'
} >"$work/installation.json"

{
  for ((k = 0; k < channels; k++)); do
    if [ "$k" = "$serial_index" ]; then
      type=0 address=1/9600-8-N-1
    else
      type=1 address=${addresses[k]}
    fi
    echo "INSERT INTO CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, RECEIVER_TIMEOUT) VALUES ($((1000 + k)), 'Receiver $((k + 1))', TRUE, TRUE, $type, '$address', 90);"
  done
  [ "$panels" = 0 ] ||
    echo "INSERT INTO CID_CHANNELS (ID, NAME, ENABLED, ACK_EVENTS, COM_TYPE, COM_ADDRESS, RECEIVER_TIMEOUT) VALUES (999, 'IP panels', TRUE, TRUE, 2, '127.0.0.1:$panel_port', 90);"
  cat <<EOF
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE A INTEGER = 0;
  DECLARE Z INTEGER;
BEGIN
  WHILE (A < $((accounts + panels))) DO BEGIN
    INSERT INTO CID_ACCOUNTS (ID, NAME, ENABLED, ACCOUNT_IDX, MAINTENANCE)
      VALUES (100000 + :A, 'Account ' || :A, TRUE, 4096 + :A, FALSE);
    Z = 0;
    WHILE (Z < $zones) DO BEGIN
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
} >"$work/installation.sql"
isql -b -i "$work/installation.sql" >"$work/installation-sql.out" 2>&1 ||
  { cat "$work/installation-sql.out" >&2; exit 2; }

# The Core service reads operator commands from a pipe the soak holds open ("drop").
mkfifo "$work/core.in"
exec 7<>"$work/core.in"
"$build/tools/CoreService" --port 0 "$work/installation.json" <"$work/core.in" \
  >"$work/core.out" 2>&1 7>&- &
core=$!
wait_for "$work/core.out" "^CoreService: listening on " 120 ||
  { note "the Core service did not start:"; cat "$work/core.out" >&2; exit 2; }
core_port=$(sed -n 's/^CoreService: listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/core.out")

# ---------------------------------------------------------------------------------------------
# The service's settings store

settings=$work/settings
key=$settings/Software/PelMar/ContactID
mkdir -p "$key/General" "$key/Database"
printf 'Core service address = string "127.0.0.1"\nCore service port = dword %s\nCore service password = string ""\n' \
  "$core_port" >"$key/General/values.conf"
(umask 077 && printf '%s\n' 'Server address = string "127.0.0.1"' "Port number = dword $PELMAR_FB_PORT" \
  "Database name = string \"$alias\"" 'Username = string "SYSDBA"' \
  "Password = string \"$PELMAR_FB_PASSWORD\"" >"$key/Database/values.conf")
if [ "$panels" -gt 0 ] && [ "$panel_aes" = 1 ]; then
  mkdir -p "$key/Channels/999"
  (umask 077 && printf 'Encryption key = string "%s"\n' "$aes_key" >"$key/Channels/999/values.conf")
fi
if [ "$aes_index" -ge 0 ]; then
  mkdir -p "$key/Channels/$((1000 + aes_index))"
  (umask 077 && printf 'Encryption key = string "%s"\n' "$aes_key" \
    >"$key/Channels/$((1000 + aes_index))/values.conf")
fi

# ---------------------------------------------------------------------------------------------
# Start-up

now
started=$NOW
PELMAR_SETTINGS_DIR=$settings PELMAR_SERIAL_DEVICE=${serial_device:-/dev/null} \
  "$build/PelCIDSvc" /SVC /DEBUG </dev/null >"$work/service.out" 2>"$work/service.err" 7>&- &
service=$!
online=""
for ((i = 0; i < 6000; i++)); do
  if grep -q "is now online!" "$work/service.out" 2>/dev/null; then
    now
    online=$NOW
    break
  fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -n "$online" ] || { note "the service did not come online:"; tail -n 30 "$work/service.out" "$work/service.err" >&2; exit 2; }

# Every receiver's first report, at most two minutes after online.
first_acked() {
  local k
  for ((k = 0; k < channels; k++)); do
    grep -q " ACK " "$work/receiver$k.log" 2>/dev/null || return 1
  done
}
for ((i = 0; i < 1200; i++)); do
  first_acked && break
  sleep 0.1
done
first_ack=$(cat "$work"/receiver*.log | awk '$2 == "ACK" && (m == "" || $1 < m) { m = $1 } END { print m }')
all_first=$(for ((k = 0; k < channels; k++)); do
  awk '$2 == "ACK" { print $1; exit }' "$work/receiver$k.log"
done | sort -n | tail -n 1)
hz=$(getconf CLK_TCK)
cpu_ticks() {
  local s
  s=$(<"/proc/$service/stat")
  s=${s##*) }
  read -r -a f <<<"$s"
  # utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
  echo $((f[11] + f[12]))
}
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$service/status"; }

idle_cpu=""
if [ "$idle" -gt 0 ]; then
  sleep 5
  t0=$(cpu_ticks)
  now
  w0=$NOW
  sleep "$idle"
  t1=$(cpu_ticks)
  now
  idle_cpu=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v ms=$((NOW - w0)) 'BEGIN { printf "%.2f", t * 100000 / hz / ms }')
fi
rss_ready=$(status_kb VmRSS)
rss_ready=${rss_ready:-0}

# ---------------------------------------------------------------------------------------------
# The run

samples=$out/samples.tsv
printf '# minute\trss_kb\tfds\tthreads\tcpu_percent\treports_per_s\n' >"$samples"
acked_total() {
  local n
  n=$(cat "$work"/receiver*.log | grep -c " ACK " || true)
  [ "$panels" = 0 ] || n=$((n + $(grep -c " ACK .* ADM-CID:" "$work/panels.log" 2>/dev/null || true)))
  echo "$n"
}

: >"$work/faults.log"
fault() {
  now
  echo "$(((NOW - run_from) / 1000)) $*" >>"$work/faults.log"
}
if [ "$panels" -gt 0 ]; then
  # Each panel reports every panels/rate seconds; the first reports spread over that period.
  panel_period=$((panels * 1000 / panel_rate))
  panel_count=$(((minutes * 60 + 60) * panel_rate / panels + 2))
  panel_args=(--tcp "127.0.0.1:$panel_port" --panels "$panels" --account "$(printf %04X $((4096 + accounts)))"
    --sources 16 --count "$panel_count" --interval "$panel_period" --spread "$panel_period"
    --null-interval 30000 --ack-timeout 10000 --retries 1000 --reconnect 1000 --stay --quiet
    --log "$work/panels.log")
  [ "$panel_aes" != 1 ] || panel_args+=(--key "$aes_key")
  "$build/tools/PanelSim" "${panel_args[@]}" >"$work/panels.out" 2>&1 7>&- </dev/null &
  panelsim=$!
fi
touch "$work/go"
now
run_from=$NOW
run_to=$((run_from + minutes * 60000))
# Sampling at every SOAK_SAMPLE_EVERY; each fault at a third (database), two thirds (Core) and
# half (receiver) of a sampling interval past its own period.
next_sample=$((run_from + sample_every * 1000))
next_db=$((db_every > 0 ? run_from + db_every * 1000 + sample_every * 333 : 0))
next_core=$((core_every > 0 ? run_from + core_every * 1000 + sample_every * 667 : 0))
next_kill=$((kill_every > 0 ? run_from + kill_every * 1000 + sample_every * 500 : 0))
last_ticks=$(cpu_ticks)
last_wall=$run_from
last_acked=$(acked_total)
kills=0 drops=0 outages=0 outage_failed=0
died=""
tcp_receivers=()
for ((k = 0; k < channels; k++)); do
  [ "$k" = "$serial_index" ] || tcp_receivers+=("$k")
done
echo "soak: running $minutes min: $channels receivers, $accounts accounts, $((accounts * zones)) zones, $rate reports/s; output in $out" >&2

while :; do
  now
  [ "$NOW" -lt "$run_to" ] || break
  if ! kill -0 "$service" 2>/dev/null; then
    died="the service ended during the run"
    break
  fi
  if [ -n "$outage" ] && ! kill -0 "$outage" 2>/dev/null; then
    wait "$outage" || { outage_failed=$((outage_failed + 1)); fault "the database server did not start again"; }
    outage=""
    fault "database server back"
  fi
  if [ "$next_db" -gt 0 ] && [ "$NOW" -ge "$next_db" ] && [ -z "$outage" ]; then
    fault "database server stopped for $db_down s"
    (scripts/firebird-stop.sh && sleep "$db_down" && scripts/firebird-start.sh) \
      >>"$work/outages.out" 2>&1 7>&- &
    outage=$!
    outages=$((outages + 1))
    next_db=$((next_db + db_every * 1000))
  fi
  if [ "$next_core" -gt 0 ] && [ "$NOW" -ge "$next_core" ]; then
    fault "Core connection dropped"
    echo drop >&7
    drops=$((drops + 1))
    next_core=$((next_core + core_every * 1000))
  fi
  if [ "$next_kill" -gt 0 ] && [ "$NOW" -ge "$next_kill" ] && [ ${#tcp_receivers[@]} -gt 0 ]; then
    k=${tcp_receivers[kills % ${#tcp_receivers[@]}]}
    fault "connection of receiver $((k + 1)) broken"
    kill -USR1 "${sims[k]}" 2>/dev/null || true
    kills=$((kills + 1))
    next_kill=$((next_kill + kill_every * 1000))
  fi
  if [ "$NOW" -ge "$next_sample" ]; then
    ticks=$(cpu_ticks)
    fds=$(find "/proc/$service/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    acked=$(acked_total)
    awk -v m=$((NOW - run_from)) -v rss="$(status_kb VmRSS)" -v fds="$fds" \
      -v th="$(status_kb Threads)" -v t=$((ticks - last_ticks)) -v hz="$hz" \
      -v ms=$((NOW - last_wall)) -v a=$((acked - last_acked)) \
      'BEGIN { printf "%.2f\t%d\t%d\t%d\t%.2f\t%.1f\n", m / 60000, rss, fds, th, t * 100000 / hz / ms, a * 1000 / ms }' \
      >>"$samples"
    last_ticks=$ticks last_wall=$NOW last_acked=$acked
    next_sample=$((next_sample + sample_every * 1000))
  fi
  sleep 0.2
done

# ---------------------------------------------------------------------------------------------
# The end: receivers first (their logs are then complete), then the service in order.

if [ -n "$outage" ]; then
  wait "$outage" || outage_failed=$((outage_failed + 1))
  outage=""
fi
rss_peak=$(status_kb VmHWM 2>/dev/null || true)
rss_peak=${rss_peak:-0}
for k in "${!sims[@]}"; do
  kill -0 "${sims[k]}" 2>/dev/null || died="${died:+$died; }receiver $((k + 1)) ended during the run"
  kill -TERM "${sims[k]}" 2>/dev/null || true
done
for k in "${!sims[@]}"; do
  wait "${sims[k]}" 2>/dev/null || true
done
sims=()
if [ -n "$panelsim" ]; then
  kill -0 "$panelsim" 2>/dev/null || died="${died:+$died; }the panel simulator ended during the run"
  kill -TERM "$panelsim" 2>/dev/null || true
  wait "$panelsim" 2>/dev/null || true
  panelsim=""
fi
stop_code=""
stop_ms=""
if kill -0 "$service" 2>/dev/null; then
  now
  t=$NOW
  kill -INT "$service"
  for ((i = 0; i < 600; i++)); do
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$service" 2>/dev/null || true
  stop_code=0
  wait "$service" || stop_code=$?
  now
  stop_ms=$((NOW - t))
fi
service=""

# Every acknowledged report against the rows: account, group and zone.
isql -o "$work/rows.txt" <<<"SET HEADING OFF; SELECT ACCOUNT_IDX, GROUP_IDX, ZONE_IDX FROM CID_EVENTS;" ||
  { note "the rows could not be read"; exit 2; }
{
  for ((k = 0; k < channels; k++)); do
    awk -v k="$k" '$2 == "ACK" { print k, $4 }' "$work/receiver$k.log"
  done
  # A panel's report "ADM-CID:1130:GG:ZZZ" of account A as "A:1130:GG:ZZZ".
  [ "$panels" = 0 ] ||
    awk '$2 == "ACK" && $5 ~ /^ADM-CID:/ { sub(/^ADM-CID/, $3, $5); print "panel", $5 }' "$work/panels.log"
} >"$work/acked.txt"
read -r acked missing duplicates unacked_rows rows < \
  <(awk -f scripts/match-rows.awk "$work/rows.txt" "$work/acked.txt")

# Handling time: a frame's first sending to its acknowledgement, over every receiver.
for ((k = 0; k < channels; k++)); do
  awk '$2 == "SEND" && !($3 in s) { s[$3] = $1 } $2 == "ACK" && ($3 in s) { print $1 - s[$3] }' \
    "$work/receiver$k.log"
done | sort -n >"$work/latency.txt"
# A panel's report: its first sending to its ACK, by account and sequence number.
: >"$work/panel-latency.txt"
[ "$panels" = 0 ] ||
  awk '$5 ~ /^ADM-CID:/ { k = $3 " " $4 } $2 == "SEND" && $5 ~ /^ADM-CID:/ { s[k] = $1 }
       $2 == "ACK" && $5 ~ /^ADM-CID:/ && (k in s) { print $1 - s[k]; delete s[k] }' \
    "$work/panels.log" | sort -n >"$work/panel-latency.txt"
sort -n -m "$work/latency.txt" "$work/panel-latency.txt" -o "$work/latency.txt"
percentile() {
  awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } i = int((NR * p + 99) / 100); if (i < 1) i = 1; print v[i] }' \
    "${2:-$work/latency.txt}"
}
failed=$(cat "$work"/receiver*.log | grep -c " FAILED " || true)
resent=$(cat "$work"/receiver*.log | grep -c " RESEND " || true)
if [ "$panels" -gt 0 ]; then
  panel_acked=$(grep -c " ACK .* ADM-CID:" "$work/panels.log" || true)
  panel_polls=$(grep -c " ACK .* NULL" "$work/panels.log" || true)
  panel_failed=$(grep -c " FAILED " "$work/panels.log" || true)
  panel_resent=$(grep -c " RESEND " "$work/panels.log" || true)
  failed=$((failed + panel_failed))
  resent=$((resent + panel_resent))
fi
silent=()
for ((k = 0; k < channels; k++)); do
  grep -q " ACK " "$work/receiver$k.log" || silent+=("$((k + 1))")
done

# ---------------------------------------------------------------------------------------------
# Report

say "soak: $minutes min, $scale scale: $channels receivers ($([ "$aes_index" -ge 0 ] && echo "1 AES, " || true)$([ "$serial_index" -ge 0 ] && echo "1 serial, " || true)the rest plain TCP), $accounts accounts, $((accounts * zones)) zones, $rate reports/s asked"
say "faults: database server stopped $outages times for $db_down s, Core connection dropped $drops times, receiver connections broken $kills times"
say ""
say "start-up: online after $((online - started)) ms; first report acknowledged after $((${first_ack:-$started} - started)) ms; every receiver's first after $((${all_first:-$started} - started)) ms"
say "resident memory when ready: $((rss_ready / 1024)) MB; peak $((rss_peak / 1024)) MB"
[ -z "$idle_cpu" ] || say "idle CPU (receivers connected, link tests only, $idle s): $idle_cpu % of one core"
say ""
say " minute  RSS MB    fds  threads   CPU %  reports/s"
awk '!/^#/ { printf "%7.2f %7.1f %6d %8d %7.2f %10.1f\n", $1, $2 / 1024, $3, $4, $5, $6 }' "$samples" | tee -a "$summary"
say ""
say "reports acknowledged: $acked ($(awk -v a="$acked" -v m="$minutes" -v i="$idle" 'BEGIN { printf "%.1f", a / (m * 60) }')/s over the run), resent $resent times, failed $failed"
say "handling time (first sending to acknowledgement): p50 $(percentile 50) ms, p99 $(percentile 99) ms, max $(percentile 100) ms"
if [ "$panels" -gt 0 ]; then
  say "IP panels: $panels on one DC-09 channel$([ "$panel_aes" = 1 ] && echo " (AES)" || true), $panel_rate reports/s asked: $panel_acked reports acknowledged ($(awk -v a="$panel_acked" -v m="$minutes" 'BEGIN { printf "%.1f", a / (m * 60) }')/s), $panel_polls polls, resent $panel_resent, failed $panel_failed"
  say "IP panels' handling time (first sending to ACK): p50 $(percentile 50 "$work/panel-latency.txt") ms, p99 $(percentile 99 "$work/panel-latency.txt") ms, max $(percentile 100 "$work/panel-latency.txt") ms"
fi
say "rows in CID_EVENTS: $rows; acknowledged but missing: $missing; recorded more often than acknowledged: $duplicates; recorded, never acknowledged: $unacked_rows"
[ -z "$stop_ms" ] || say "SIGINT to exit: $stop_ms ms (exit code $stop_code)"

# The service's own messages, by kind (numbers and times blanked).
say ""
say "the service's messages (LogMessage lines and standard error), by count:"
{
  sed -n 's/.*LogMessage: //p' "$work/service.out"
  cat "$work/service.err"
} | sed -E 's/[0-9]+/#/g' | sort | uniq -c | sort -rn | head -n 20 | tee -a "$summary"

verdict=()
[ -z "$died" ] || verdict+=("$died")
[ "$missing" = 0 ] || verdict+=("$missing acknowledged reports are not in the database")
[ "$acked" -gt 0 ] || verdict+=("no report was acknowledged")
[ ${#silent[@]} -eq 0 ] || verdict+=("receivers with no report acknowledged: ${silent[*]}")
if [ "$aes_index" -ge 0 ] && grep -q " WAITING " "$work/receiver$aes_index.log"; then
  verdict+=("receiver $((aes_index + 1)) got no initial vector: the service's channel $((1000 + aes_index)) did not encrypt with the key in its settings key Channels/$((1000 + aes_index))")
fi
[ "$outage_failed" = 0 ] || verdict+=("the database server did not start again $outage_failed times")
[ "$failed" = 0 ] || verdict+=("$failed reports failed at the simulators")

# Flatness of memory, descriptors and threads after the warm-up.
flat_lines=$(awk -v w="$warmup" -v tol="$flat" '
  !/^#/ && $1 * 60 >= w { n++; v[n, 1] = $2; v[n, 2] = $3; v[n, 3] = $4 }
  END {
    if (n < 4) { print "FAIL only " n + 0 " samples after the warm-up: too few to judge"; exit }
    q = int(n / 4)
    split("resident memory (MB)|descriptors|threads", name, "|")
    split("1024|1|1", unit, "|")
    for (c = 1; c <= 3; c++) {
      a = 0; b = 0
      for (i = 1; i <= q; i++) { a += v[i, c]; b += v[n - q + i, c] }
      a /= q * unit[c]; b /= q * unit[c]
      d = a ? (b - a) * 100 / a : (b ? 100 : 0)
      printf "%s %s: first quarter %.1f, last quarter %.1f (%+.1f %%)\n", (d > tol ? "FAIL" : "ok"), name[c], a, b, d
    }
  }' "$samples")
say ""
say "flatness after ${warmup} s (at most $flat % growth):"
while read -r line; do
  say "  ${line#* }"
  [ "${line%% *}" = ok ] || verdict+=("not flat: ${line#* }")
done <<<"$flat_lines"

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF 2>"$work/gnuplot.err" || note "gnuplot failed: $(cat "$work/gnuplot.err")"
set terminal pngcairo size 1000,1100
set output "$out/soak.png"
set multiplot layout 5,1 title "PelCIDSvc soak: $channels receivers, $rate reports/s, $(date +%Y-%m-%d)"
set grid
set xlabel "minute"
unset key
set ylabel "RSS MB"
plot "$samples" using 1:(\$2/1024) with linespoints
set ylabel "descriptors"
plot "$samples" using 1:3 with linespoints
set ylabel "threads"
plot "$samples" using 1:4 with linespoints
set ylabel "CPU % of a core"
plot "$samples" using 1:5 with linespoints
set ylabel "reports/s"
plot "$samples" using 1:6 with linespoints
unset multiplot
EOF
  [ ! -f "$out/soak.png" ] || say "plot: $out/soak.png"
else
  note "gnuplot is not installed (scripts/install-deps.sh installs gnuplot-nox): no plot"
fi
cp "$work/faults.log" "$out/faults.log"

say ""
if [ ${#verdict[@]} -eq 0 ]; then
  say "verdict: PASS"
  exit 0
fi
say "verdict: FAIL"
for v in "${verdict[@]}"; do
  say "  - $v"
done
exit 1
