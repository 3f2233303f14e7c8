#!/usr/bin/env bash
# CPU an idle gateway takes with MQTT on: `reviri gateway --sim N` (default
# 16 simulated modems) connected to a Mosquitto broker of its own on a free
# loopback port (password file and configuration in a temporary directory),
# nothing sent or received. After a warm-up (the modems come up, the
# discovery and states are published) it reads the gateway's utime + stime
# from /proc/PID/stat twice, SECONDS apart, and prints the share of one core.
# The gateway process includes the simulated modems' threads (in a real
# deployment they are USB modems, not threads of ours), so the figure is an
# upper bound for the gateway itself.
#
#   bench/gateway_mqtt_idle_cpu.sh REVIRI_TOOL [SECONDS] [MODEMS]
set -euo pipefail
tool=${1:?usage: $0 REVIRI_TOOL [SECONDS] [MODEMS]}
seconds=${2:-60}
modems=${3:-16}
source "$(dirname "$0")/lib.sh"
port=$(free_port)
api=$(free_port)
mosquitto_passwd -b -c "$work/passwd" gateway secret
cat >"$work/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous false
password_file $work/passwd
log_dest file $work/broker.log
user $(id -un)
EOF
background /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>>"$work/broker.log"
write_token "$work/token"
background "$tool" gateway --sim "$modems" --db "$work/gateway.db" --listen "127.0.0.1:$api" --token-file "$work/token" \
  --mqtt "mqtt://gateway:secret@127.0.0.1:$port/bench" 2>"$work/gateway.log"
gateway=$last_pid

# Warm-up: every modem up and the gateway on the broker.
deadline=$((SECONDS + 60))
until [ "$(grep -c 'event=modem-up' "$work/gateway.log" || true)" -ge "$modems" ] &&
      grep -q 'event=mqtt-up' "$work/gateway.log"; do
  [ $SECONDS -lt $deadline ] || { cat "$work/gateway.log" >&2; echo "the gateway did not come up" >&2; exit 1; }
  sleep 0.2
done
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$gateway/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
end=$(date +%s.%N)
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" -v m="$modems" \
  'BEGIN { printf "idle gateway, %d simulated modems, MQTT on: %.0f ticks in %.1f s = %.2f%% of one core\n", m, t, e - s, 100 * t / hz / (e - s) }'
