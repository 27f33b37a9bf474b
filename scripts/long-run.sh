#!/usr/bin/env bash
# A long run of the simulated robot as an operator drives it, on two cores
# kept busy: scripts/run.sh on a built tree, one calibration with the
# simulated gamepad, then cycles of the SDK client's stand, walk (with a
# twist), sit and stop until the time is up. Run by hand (root), not by CI.
#
#   scripts/long-run.sh [--backend bridge|master] [--minutes N] [--cores A,B]
#                       [--spinners N] [--build DIR] [--restart-every M]
#
# Defaults: master, 30 minutes, cores 0,1, 2 spinners, build. Runs in private
# mount and network namespaces (the robot's fixed ports, /tmp and a fresh
# run/ folder are its own), so it may run beside another robot. At the end it
# prints the cycles and what went wrong: SDK steps that failed, slaves lost or
# board links dropped, nodes the launcher restarted, tick-guard ERRORs; exit
# status 0 when there was none of these. --restart-every M restarts one node
# (in turn the controller host, the SDK server, the joystick node, the
# behaviour app and the IMU filter) between two cycles every M minutes; those
# restarts are not counted against the run. Last come the log's WARN and
# ERROR lines by class (numbers left out). The run folder is kept in the
# build tree (longrun.*) for a look.
set -uo pipefail
backend=master minutes=30 cores=0,1 spinners=2 build=build restart_every=0
while [ $# -gt 0 ]; do
  case $1 in
    --backend) backend=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --spinners) spinners=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --restart-every) restart_every=$2; shift 2 ;;
    *) echo "usage: $0 [--backend bridge|master] [--minutes N] [--cores A,B] [--spinners N] [--build DIR] [--restart-every M]" >&2; exit 2 ;;
  esac
done
case "$backend" in bridge | master) ;; *) echo "--backend is bridge or master" >&2; exit 2 ;; esac
case "$minutes$spinners$restart_every" in *[!0-9]*) echo "--minutes, --spinners and --restart-every take whole numbers" >&2; exit 2 ;; esac
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$build" 2>/dev/null && pwd) || { echo "no build tree $build" >&2; exit 2; }

if [ -z "${LONGRUN_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "needs root (private mount and network namespaces)" >&2
    exit 2
  fi
  exec env LONGRUN_INSIDE=1 unshare --mount --net --propagation private taskset -c "$cores" "$0" \
    --backend "$backend" --minutes "$minutes" --cores "$cores" --spinners "$spinners" --build "$BUILD" \
    --restart-every "$restart_every"
fi

SPIN=()
. "$SRC/scripts/test/private_robot.sh"
cleanup() {
  local pid
  stop_robot
  for pid in "${SPIN[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT
trap "exit 143" INT TERM
private_robot_folders longrun

for _ in $(seq 1 "$spinners"); do
  (while :; do :; done) &
  SPIN+=($!)
done

apps=$SRC/run/log/quor_apps.log
say() { echo "[$(date +%T)] $*"; }
quornode() { "$BUILD/bin/quornode" "$@" 2>&1; }
running() { quornode status "$1" | grep -q 'state: running'; }
wait_for() {
  local limit=$1 what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || { say "FAIL: no $what within $limit s"; exit 1; }
    sleep 0.5
  done
  say "$what after $((SECONDS - start)) s"
}

BUILD_DIR=$BUILD QUOR_SKIP_BUILD=1 QUOR_SIM_BACKEND=$backend scripts/run.sh >"$WORK/run.out" 2>&1 &
RUNSH=$!
wait_for 240 "robot up" running vantor
wait_for 120 "SDK server answering" bash -c "\"$BUILD/bin/sdk_client\" info 0.5 >/dev/null 2>&1"

# One calibration, as the README does it; again after the board's link or the
# EtherCAT line dropped (the restarted back-end starts uncalibrated, and an
# operator calibrates it again). A run that fails (the machine starved it of
# joint states, say) is started again, five runs at most; the report counts
# them.
starts() { grep -c "\[Calibrate Joints\] Starting" "$apps"; }
saved() { grep -c "Joints Offset Data Saved !!!!" "$apps"; }
press_until_started() {
  "$BUILD/bin/gamepad_sim" press L1 R1 >/dev/null 2>&1
  sleep 2
  [ "$(starts)" -gt "$1" ]
}
run_ended() { [ "$(saved)" -gt "$1" ] || [ "$(grep -c "Joints Offset Data Saved failed" "$apps")" -gt "$2" ]; }
calib_runs=0
calibrate() {
  local done_before runs=0
  done_before=$(saved)
  quornode start calibration >/dev/null
  wait_for 60 "calibration program running" running calibration
  until [ "$(saved)" -gt "$done_before" ]; do
    [ "$runs" -lt 5 ] || { say "FAIL: five calibration runs failed"; exit 1; }
    n=$(starts) failures=$(grep -c "Joints Offset Data Saved failed" "$apps")
    wait_for 240 "calibration run $((runs + 1)) started" press_until_started "$n"
    runs=$((runs + 1)) calib_runs=$((calib_runs + 1))
    wait_for 300 "calibration run $runs ended" run_ended "$done_before" "$failures"
  done
  say "calibrated in run $runs"
  quornode stop calibration >/dev/null
}
calibrate
wait_for 60 "offsets loaded" bash -c "[ \$(grep -c 'Calibration success' '$apps') -gt 0 ]"
DROP="Slave [0-9]+ lost|Cable is disconnection|ecat relay udp live signal missing"
if [ "$backend" = bridge ]; then backend_node=ecat_relay; else backend_node=zelk_ecm; fi
drops() { grep -Ec "$DROP" "$apps"; }
seen_drops=$(drops) recalibrations=0

sdk() { "$BUILD/bin/sdk_client" --wait 60 "$@" >>"$WORK/sdk.out" 2>&1; }
cycles=0 failed=0 restarted=0
end=$((SECONDS + minutes * 60))
next_restart=$((SECONDS + restart_every * 60))
restart_nodes=(controllerhost signaling quorjoy vantor imu_filter)
say "cycles of stand / walk / sit / stop for $minutes minutes"
while [ "$SECONDS" -lt "$end" ]; do
  if [ "$restart_every" -gt 0 ] && [ "$SECONDS" -ge "$next_restart" ]; then
    node=${restart_nodes[$((restarted % ${#restart_nodes[@]}))]}
    say "restarting $node"
    quornode restart "$node" >/dev/null
    restarted=$((restarted + 1))
    next_restart=$((SECONDS + restart_every * 60))
    wait_for 60 "$node running again" running "$node"
    wait_for 60 "SDK server answering" bash -c "\"$BUILD/bin/sdk_client\" info 0.5 >/dev/null 2>&1"
  fi
  if [ "$(drops)" -gt "$seen_drops" ]; then
    say "the link dropped: calibrating again once the robot is back"
    wait_for 120 "back-end running again" bash -c "\"$BUILD/bin/quornode\" status ${backend_node} 2>&1 | grep -q 'state: running'"
    calibrate
    recalibrations=$((recalibrations + 1))
    seen_drops=$(drops)
  fi
  for step in stand walk "twist 0.5 0 0.2 3" sit stop; do
    # shellcheck disable=SC2086
    sdk $step || { failed=$((failed + 1)); say "step '$step' of cycle $((cycles + 1)) failed"; }
  done
  cycles=$((cycles + 1))
  [ $((cycles % 10)) = 0 ] && say "$cycles cycles"
done

count() { grep -Ec "$1" "$apps" "$SRC"/run/log/quor_apps.*.log 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }'; }
lost=$(count "$DROP")
# The launcher says "ready to restarting" only for a node that ended on its
# own; a restart asked for (quornode restart) is logged as a stop and a start.
launcher=$SRC/run/log/quorlaunch.log
restarts=$(grep -c "Node '.*' ready to restarting" "$launcher" 2>/dev/null) || restarts=0
restarted_nodes=$(grep -o "Node '[^']*' ready to restarting" "$launcher" 2>/dev/null | cut -d"'" -f2 | sort | uniq -c | awk '{ printf " %s x%d", $2, $1 }')
guard=$(count "beyond what it can do|input, no command written|computed a non-finite command")
resumed=$(count "resumed OPERATIONAL")
say "backend $backend, $minutes min on cores $cores beside $spinners spinners: $calib_runs calibration runs, $cycles cycles, $failed failed SDK steps"
say "slaves lost / links dropped: $lost; launcher restarts: $restarts${restarted_nodes:+ (}${restarted_nodes# }${restarted_nodes:+)}; tick-guard ERRORs: $guard; 'resumed OPERATIONAL' lines: $resumed"
say "node restarts asked for: $restarted; calibrations again after a drop: $recalibrations"
say "WARN and ERROR lines by class (count, level, node, message without numbers):"
cat "$SRC"/run/log/quor_apps.*.log "$apps" 2>/dev/null | grep -E '^[0-9-]+ [0-9:.]+ [WE]/' |
  sed -E 's/^[0-9-]+ [0-9:.]+ ([WE])\/([^(]*)\([^)]*\): [^ ]* clk\([^)]*\) /\1 \2 /; s/[0-9]+([.][0-9]+)?/N/g; s/ +/ /g' |
  sort | uniq -c | sort -rn | head -40
say "run folder kept: $WORK/run"
[ "$failed" = 0 ] && [ "$lost" = 0 ] && [ "$restarts" = 0 ] && [ "$guard" = 0 ]
