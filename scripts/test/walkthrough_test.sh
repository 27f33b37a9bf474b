#!/usr/bin/env bash
# The README's walk-throughs on the simulated robot, as an operator runs them:
# scripts/run.sh on the already built tree, the SDK client's stand, walk,
# twist, sit and stop, each checked by the state the robot reports; a second
# scripts/run.sh refused while every node of the first keeps its process id;
# the joint calibration started while the robot runs and driven by the
# simulated gamepad's press command, without restarting any node; then the
# stop. Every wait is for an event (a reply, a state, a file, a process end),
# bounded by a time-out for a loaded machine. While the robot stands and walks
# its joint states must move, and no controller may refuse its readings (no
# tick-guard ERROR in the log).
#   walkthrough_test.sh SOURCE_DIR BUILD_DIR
# QUOR_SIM_BACKEND=master runs it on the EtherCAT master process
# (config/launch/sim_ecm.yaml), as scripts/run.sh does.
# Runs itself in private mount and network namespaces (root): the robot's
# fixed ports, /tmp/quorlaunch and the checkout's run/ folder (a fresh one
# mounted over it) are the test's alone. Exit 77: skipped.
set -uo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
SCALE=${QUOR_TEST_TIME_SCALE:-1}
BACKEND=${QUOR_SIM_BACKEND:-bridge}
case "$BACKEND" in
  bridge) DATA=imptdata LAUNCH=sim.yaml JOINTS=ecat_relay ;;
  master) DATA=imptdata-ecm LAUNCH=sim_ecm.yaml JOINTS=zelk_ecm ;;
  *) echo "FAIL: QUOR_SIM_BACKEND must be bridge or master"; exit 1 ;;
esac
export QUOR_SIM_BACKEND=$BACKEND

if [ -z "${WALKTHROUGH_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: needs private mount and network namespaces (root)"
    exit 77
  fi
  exec env WALKTHROUGH_INSIDE=1 unshare --mount --net --propagation private "$0" "$@"
fi

# Whatever happens, nothing of the robot outlives the test.
. "$SRC/scripts/test/private_robot.sh"
trap stop_robot EXIT

fail() {
  echo "FAIL: $*"
  [ -n "${WORK:-}" ] && echo "(run folder kept: $WORK/run)"
  echo "---- run.sh output"; tail -40 "$WORK/run1.out"
  echo "---- quorlaunch.log (tail)"; tail -60 "$SRC/run/log/quorlaunch.log" 2>/dev/null
  exit 1
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local limit=$(( $1 * SCALE )) what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || fail "no $what within $limit s"
    sleep 0.2
  done
  echo "ok: $what after $((SECONDS - start)) s"
}

# The run folder lives in the build tree, so that a failed run's logs stay
# for a look (a passing run removes it).
private_robot_folders walkthrough

# A run folder from an earlier start: a configuration file whose source has
# changed since (installed again), and robot data with the operator's own
# line (never overwritten).
mkdir -p "$SRC/run/install/etc" "$SRC/run/$DATA"
echo "stale: true" >"$SRC/run/install/etc/abilities.yaml"
{ cat "$SRC/config/$DATA/sn.yaml"; echo "# operator's note"; } >"$SRC/run/$DATA/sn.yaml"

# ---- start, as the README says, on the built tree
BUILD_DIR=$BUILD QUOR_SKIP_BUILD=1 scripts/run.sh >"$WORK/run1.out" 2>&1 &
RUNSH=$!
quornode() { "$BUILD/bin/quornode" "$@" 2>&1; }
node_pid() { quornode status "$1" | sed -n 's/^\t pid: //p'; }
running() { quornode status "$1" | grep -q 'state: running'; }
wait_for 120 "launcher control socket" running vantor
wait_for 30 "signaling running" running signaling
# The behaviour tree is up once it logs its start.
wait_for 60 "behaviour tree started" grep -q "kest bt starting" "$SRC/run/log/quor_apps.log"

sdk_up() { "$BUILD/bin/sdk_client" info 0.5 >/dev/null 2>&1; }
wait_for 60 "SDK server answering" sdk_up
cmp -s "$SRC/config/etc/abilities.yaml" "$SRC/run/install/etc/abilities.yaml" || fail "changed configuration not installed"
grep -q "^# operator's note" "$SRC/run/$DATA/sn.yaml" || fail "robot data overwritten"
echo "ok: changed configuration installed, robot data kept"

# ---- a second run.sh is refused and touches nothing
pids_of_nodes() {
  local n
  for n in $(cat /tmp/quorlaunch/quorlaunch.nodes); do echo "$n $(node_pid "$n")"; done
}
# same_nodes BEFORE AFTER: no node was stopped, started or restarted by
# anyone. A node that ended on its own and was restarted by the launcher (the
# bridge ends when the simulated board misses its live signal on a starved
# machine) is reported, not counted: that is no operator's doing.
same_nodes() {
  local name pid now ok=0
  while read -r name pid; do
    now=$(sed -n "s/^$name //p" <<<"$2")
    [ "$pid" = "$now" ] && continue
    if grep -q "reapOneProcess: '$name' \(exited with status\|receive signal\)" "$SRC/run/log/quorlaunch.log" &&
      grep -q "Node '$name' ready to restarting" "$SRC/run/log/quorlaunch.log"; then
      echo "note: $name ($pid) ended on its own and was restarted by the launcher ($now)"
    else
      echo "changed: $name $pid -> $now"
      ok=1
    fi
  done <<<"$1"
  return $ok
}
before=$(pids_of_nodes)
launcher_log_size=$(stat -c %s "$SRC/run/log/quorlaunch.log")
BUILD_DIR=$BUILD QUOR_SKIP_BUILD=1 scripts/run.sh >"$WORK/run2.out" 2>&1
rc=$?
cat "$WORK/run2.out" | sed 's/^/    /'
[ "$rc" = 1 ] || fail "second run.sh ended with status $rc, not 1"
grep -q "already runs in $SRC/run" "$WORK/run2.out" || fail "second run.sh gave no clear message"
after=$(pids_of_nodes)
same_nodes "$before" "$after" || fail "the second run.sh changed the running nodes"
kill -0 "$RUNSH" || fail "the first run.sh ended"
# The launcher itself, by hand in the same folder, is refused too.
(cd "$SRC/run" && "$BUILD/bin/quorlaunch" "$SRC/config/launch/$LAUNCH") >"$WORK/launch2.out" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -q "already runs in" "$WORK/launch2.out" || fail "second quorlaunch: status $rc, $(cat "$WORK/launch2.out")"
same_nodes "$before" "$(pids_of_nodes)" || fail "the second quorlaunch changed the running nodes"
echo "ok: second run.sh and quorlaunch refused, node pids unchanged"

# ---- quornode list names what the other commands take
quornode list >"$WORK/list.out"
for n in calibration imu_filter "$JOINTS"; do
  grep -q "^  $n " "$WORK/list.out" || fail "quornode list lacks $n"
done

# ---- joint calibration while the robot runs, no node restarted (the
# joints follow the controllers once calibrated)
before=$(pids_of_nodes | grep -v '^calibration ')
quornode start calibration >/dev/null
wait_for 20 "calibration running" running calibration
# It learns the bridge's and the IMU's current state from the diagnostics it
# receives when it subscribes (held for its 3 s start-up window) and refuses
# L1 + R1 until then: press, wait for its answer to that press (a log line
# with its state), press again while it refuses.
apps=$SRC/run/log/quor_apps.log
# What a dropped link to the joints looks like in the log: the bridge misses
# the board's live signal; the master loses its slaves or its cable.
# The robot is back when the behaviour app saw the back-end come up again
# after the drop, or (master) when the master took its slaves back without
# ending.
if [ "$BACKEND" = bridge ]; then
  ctrl=$SRC/run/imptdata/ctrl_KEST1.yaml SECTION=PF_KEST1 DROP="ecat relay udp live signal missing" BACK=""
else
  ctrl=$SRC/run/imptdata-ecm/joint_offset.yaml SECTION="" DROP="Slave [0-9]* lost|Cable is disconnection"
  BACK="all slaves resumed OPERATIONAL"
fi
link_drops() { grep -Ec "$DROP" "$apps" 2>/dev/null || true; }
# robot_back: no drop of the link, or the robot back after the last one (a
# sequence a controller's time-out spoiled runs again at once).
robot_back() {
  awk -v drop="$DROP" -v back="$BACK" '$0 ~ drop { d = NR } /ST_ECM_UNREADY=>ST_IDLE/ { b = NR }
    back != "" && $0 ~ back { b = NR } END { exit !(d == 0 || b > d) }' "$apps"
}
# The point-foot section's "joint_offset" (the master's robot data: the
# file's own key) holds six values, not all zero (block or flow style;
# standard library only).
calibrated() { python3 - "$ctrl" "$SECTION" <<'PY' 2>/dev/null
import re, sys
lines = open(sys.argv[1]).read().splitlines()
values, section, key_indent = None, sys.argv[2] == "", None
for i, line in enumerate(lines):
    if sys.argv[2] and re.match(r"^" + sys.argv[2] + r"\s*:", line):
        section = True
        continue
    if sys.argv[2] and section and line and not line[0].isspace():
        break
    m = re.match(r"^(\s*)joint_offset\s*:\s*(.*)$", line) if section else None
    if m:
        rest = m.group(2).strip()
        if rest.startswith("["):
            values = [v for v in rest.strip("[]").split(",") if v.strip()]
        else:
            values = []
            for item in lines[i + 1:]:
                im = re.match(r"^\s*-\s*(\S+)", item)
                if not im:
                    break
                values.append(im.group(1))
        break
ok = values is not None and len(values) == 6 and any(float(v) != 0 for v in values)
sys.exit(0 if ok else 1)
PY
}
answers() { grep -c "running: [01], damping: [01], ethercat: [01], imu: [01]" "$apps"; }
answered() { [ "$(answers)" -gt "$1" ]; }
# answered_within N SECONDS: the calibration logged an answer after N.
answered_within() {
  local n=$1 end=$((SECONDS + $2 * SCALE))
  until answered "$n"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# A link drop during the calibration: see the SDK walk-through below.
calibrate_once() {
  local drops end starts0 saved0 loaded0
  drops=$(link_drops)
  # Counted, so that a second calibration waits for its own lines.
  starts0=$(grep -c "\[Calibrate Joints\] Starting" "$apps")
  saved0=$(grep -c "Joints Offset Data Saved !!!!" "$apps")
  loaded0=$(grep -c "Calibration success" "$apps")
  started=0
  for try in $(seq 1 60); do
    n=$(answers)
    "$BUILD/bin/gamepad_sim" press L1 R1 >/dev/null || fail "gamepad_sim press failed"
    # Until it has subscribed to the gamepad a press goes unanswered.
    answered_within "$n" 3 || continue
    if grep "running: [01], damping:" "$apps" | tail -1 | grep -q "running: 0, damping: 1, ethercat: 1, imu: 1"; then
      started=1
      echo "ok: L1 + R1 accepted at press $try"
      break
    fi
  done
  if [ "$started" != 1 ]; then
    [ "$(link_drops)" -gt "$drops" ] && return 2
    fail "calibration kept refusing L1 + R1: $(grep 'running: [01], damping:' "$apps" | tail -1)"
  fi
  # Accepted with the bridge and the IMU filter it found running.
  if ! same_nodes "$before" "$(pids_of_nodes | grep -v '^calibration ')"; then
    [ "$(link_drops)" -gt "$drops" ] && return 2
    fail "a node was restarted before the calibration was accepted"
  fi
  wait_for 10 "calibration started" more_than "$starts0" "\[Calibrate Joints\] Starting"
  end=$((SECONDS + 120 * SCALE))
  until calibrated; do
    [ "$(link_drops)" -gt "$drops" ] && { echo "    (the board's link dropped during the calibration)"; return 2; }
    [ "$SECONDS" -lt "$end" ] || fail "no offsets stored in $ctrl within $((120 * SCALE)) s"
    sleep 0.2
  done
  echo "ok: offsets stored in $ctrl"
  # The run ends with its reset and its "calibration" OK, on which the
  # back-end loads the offsets and lets the joints follow the controllers.
  wait_for 30 "calibration run finished" more_than "$saved0" "Joints Offset Data Saved !!!!"
  wait_for 30 "offsets loaded by $JOINTS" more_than "$loaded0" "Calibration success"
}
# more_than N PATTERN: the apps log has more than N lines matching PATTERN.
more_than() { [ "$(grep -c "$2" "$apps")" -gt "$1" ]; }
# with_link_retry WHAT FUNCTION: runs FUNCTION up to five times while it
# returns 2 (the board's link dropped), each time once the robot is back. On a
# busy two-core machine the bridge drops the link (as it must when the board's
# datagrams stop) a few times a minute at worst, and the SDK sequence takes
# about half a minute.
with_link_retry() {
  local what=$1 fn=$2 attempt rc
  for attempt in 1 2 3 4 5; do
    rc=0
    "$fn" || rc=$?
    [ "$rc" = 0 ] && return 0
    [ "$attempt" = 5 ] && fail "the board's link kept dropping during the $what"
    wait_for 120 "robot back after the board's link dropped" robot_back
    [ "$what" != calibration ] && restarted_uncalibrated && calibrate_again
    before=$(pids_of_nodes | grep -v '^calibration ')
    echo "ok: $what again (attempt $((attempt + 1)))"
  done
}
# The launcher started the back-end again after the drop, and a back-end
# starts uncalibrated: its last start is logged after the last calibration.
restarted_uncalibrated() {
  awk '/(ecat_relay|zelk_ecm) started again: the last run/ { s = NR } /Calibration success/ { c = NR }
    END { exit !(s > c) }' "$apps"
}
calibrate_again() {
  echo "    (the back-end was started again: calibrating again, as an operator would)"
  quornode start calibration >/dev/null
  wait_for 20 "calibration running" running calibration
  before=$(pids_of_nodes | grep -v '^calibration ')
  with_link_retry calibration calibrate_once
  quornode stop calibration >/dev/null
  wait_for 20 "calibration stopped" bash -c "! \"$BUILD/bin/quornode\" status calibration 2>&1 | grep -q 'state: running'"
}
with_link_retry calibration calibrate_once
echo "ok: calibrated without restarting a node"
# Done with it: the program also answers gamepad combinations (L1 + A,
# L1 + B leave its damping), so it does not stay beside the behaviour app.
quornode stop calibration >/dev/null
wait_for 20 "calibration stopped" bash -c "! \"$BUILD/bin/quornode\" status calibration 2>&1 | grep -q 'state: running'"

# ---- the SDK walk-through, the README's commands word for word
sdk() {
  local out
  out=$("$BUILD/bin/sdk_client" "$@" 2>&1)
  local rc=$?
  echo "$out" | sed 's/^/    /'
  SDK_OUT=$out
  return $rc
}
# On a loaded machine the kernel can hand the simulated board's loopback
# datagrams over late; the bridge then ends on its missing live signal (as it
# must), the launcher restarts it and the behaviour tree waits in
# ST_ECM_UNREADY until the link is back. The walk-through is not about that:
# a sequence during which the link dropped runs once more when the robot is
# back. So does one during which the behaviour app timed a controller out
# (its "NAME timeout" ERROR, after which it damps the robot, as it must): on
# a starved machine the joint states can come too slowly for a stand or a
# sit to finish in its time. Any other failure stands.
# check MESSAGE COMMAND...: a failed check is a failure, or status 2 when the
# link dropped or a controller timed out since the sequence began.
switch_timeouts() { grep -Ec "E/Kest.* [a-z_]+ timeout" "$apps" 2>/dev/null || true; }
check() {
  local what=$1
  shift
  "$@" && return 0
  [ "$(link_drops)" -gt "$SEQ_DROPS" ] && { echo "    ($what: the board's link dropped meanwhile)"; return 2; }
  [ "$(switch_timeouts)" -gt "$SEQ_TIMEOUTS" ] &&
    { echo "    ($what: the behaviour app timed a controller out on the starved machine)"; return 2; }
  fail "$what"
}
# The joint states the robot publishes, from probe_start until probe_moved;
# moved: some joint's position spanned more than 0.05 rad meanwhile.
probe_start() {
  "$BUILD/bin/joint_probe" 600 >"$WORK/probe.out" 2>&1 &
  PROBE=$!
}
probe_moved() {
  kill -TERM "$PROBE" 2>/dev/null
  wait "$PROBE"
  sed 's/^/    probe: /' "$WORK/probe.out"
  awk 'NR == 1 && $2 > 0 { s = 1 } NR > 1 && $3 - $2 > 0.05 { m = 1 } END { exit !(s && m) }' "$WORK/probe.out"
}
sdk_sequence() {
  SEQ_DROPS=$(link_drops) SEQ_TIMEOUTS=$(switch_timeouts)
  for step in "stand STAND" "walk WALK"; do
    set -- $step
    probe_start
    rc=0
    check "sdk_client $1 ended with an error" sdk "$1" &&
      check "$1 not forwarded" grep -q "\"result\": \"success\"" <<<"$SDK_OUT" &&
      check "$1 did not reach $2" grep -q "^state: $2$" <<<"$SDK_OUT" &&
      { [ "$1" != walk ] || check "twist refused" sdk twist 0.5 0 0.2 3; } || rc=$?
    [ "$rc" = 0 ] || { probe_moved >/dev/null; return "$rc"; }
    check "the joints did not move during $1" probe_moved || return
    echo "ok: $1 -> $2, the joints moved"
  done
  check "twist not sent" grep -q "^sent 3.0 s of velocities" <<<"$SDK_OUT" || return
  for step in "sit SIT" "stop DAMPING"; do
    set -- $step
    check "sdk_client $1 ended with an error" sdk "$1" || return
    check "$1 did not reach $2" grep -q "^state: $2$" <<<"$SDK_OUT" || return
    echo "ok: $1 -> $2"
  done
  [ "$(link_drops)" -gt "$SEQ_DROPS" ] && { echo "    (the board's link dropped during the sequence)"; return 2; }
  return 0
}
with_link_retry "SDK walk-through" sdk_sequence
# No controller refused its readings (impossible or non-finite joint states)
# while the robot was calibrated and stood, walked and sat.
if grep -E "beyond what it can do|input, no command written|computed a non-finite command" "$apps" | head -5 | grep .; then
  fail "a controller refused its readings (tick-guard ERROR in quor_apps.log)"
fi
echo "ok: no tick-guard ERROR in quor_apps.log"
# A bad command line: a plain message, no traceback.
sdk twist fast 0 0 && fail "a bad twist was accepted"
grep -q Traceback <<<"$SDK_OUT" && fail "traceback on a bad command line"

# ---- stop: SIGTERM to run.sh (what Ctrl-C does)
t0=$(date +%s%N)
kill -TERM "$RUNSH"
wait "$RUNSH"
rc=$?
t1=$(date +%s%N)
grep -q "quorlaunch ended (status 0)" "$WORK/run1.out" || fail "launcher did not end cleanly (run.sh status $rc)"
ms=$(((t1 - t0) / 1000000))
printf 'ok: stopped in %d.%d s (run.sh status %s)\n' $((ms / 1000)) $((ms % 1000 / 100)) "$rc"
[ -s "$SRC/run/log/quorlaunch.log" ] || fail "no quorlaunch.log"
cd /
umount "$SRC/run" && rm -rf "$WORK"
echo "PASS"
