#!/usr/bin/env bash
# Installs what is needed, builds, and starts the simulated robot: quorlaunch
# with config/launch/sim.yaml. Everything the system writes goes to ./run/ of
# the checkout (install root, robot data, logs), never to /opt/zelk.
# Ctrl-C or SIGTERM stops every node, then the launcher.
# QUOR_SIM_BACKEND=master runs the joints on the EtherCAT master process
# zelk_ecm over a simulated EtherCAT line (config/launch/sim_ecm.yaml, robot
# data in run/imptdata-ecm; needs root for the veth pair); the default
# "bridge" runs config/launch/sim.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD_DIR:-build}
bash scripts/deps.sh
# A new tree uses Ninja (an existing one keeps its generator).
gen=()
[ -f "$BUILD/CMakeCache.txt" ] || gen=(-G Ninja)
cmake "${gen[@]}" -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"

RUN=$SRC/run
BACKEND=${QUOR_SIM_BACKEND:-bridge}
case "$BACKEND" in
  bridge) LAUNCH=$SRC/config/launch/sim.yaml; IMPTDATA=$RUN/imptdata; IMPTSRC=$SRC/config/imptdata ;;
  master) LAUNCH=$SRC/config/launch/sim_ecm.yaml; IMPTDATA=$RUN/imptdata-ecm; IMPTSRC=$SRC/config/imptdata-ecm ;;
  *) echo "QUOR_SIM_BACKEND must be bridge or master, not $BACKEND" >&2; exit 2 ;;
esac
export QUOR_ROOT=$RUN/install
export QUOR_IMPTDATA=$IMPTDATA
export QUOR_BIN_PATH=$SRC/$BUILD/bin
export PATH="$QUOR_BIN_PATH:$PATH"  # quornode for the calibration program
export QUOR_PLUGIN_PATH=$SRC/$BUILD/lib
mkdir -p "$QUOR_ROOT/etc" "$QUOR_IMPTDATA" "$RUN/log" "$RUN/dev"
# Configuration of the nodes (the robot's install/etc); files already in
# run/ are kept, so local edits survive a restart.
cp -rn "$SRC/config/etc/." "$QUOR_ROOT/etc/"
mkdir -p "$QUOR_ROOT/etc/ecat_relay/config"
cp -rn "$SRC/ecat_relay/config/." "$QUOR_ROOT/etc/ecat_relay/config/"
# Bus configurations of the EtherCAT master process and its drive templates
# (the bridge's sorl templates).
mkdir -p "$QUOR_ROOT/etc/zelk_ethercat/config"
cp -rn "$SRC/ethercat/config/." "$QUOR_ROOT/etc/zelk_ethercat/config/"
cp -n "$SRC/ecat_relay/config/ethercat_PF_SORL_xxx.yaml" "$SRC/ecat_relay/config/ethercat_WL_V728K_xxx.yaml" \
  "$QUOR_ROOT/etc/zelk_ethercat/config/"
# The robot manager's default drive parameter templates, from the same files.
mkdir -p "$QUOR_ROOT/etc/dorvex"
cp -n "$SRC/ecat_relay/config/ethercat_KEST1_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_KEST.yaml"
cp -n "$SRC/ecat_relay/config/ethercat_PF_SORL_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_PF_SORLA.yaml"
# Stand-ins for the robot's outside commands, first in the robot manager's
# PATH (config/launch/sim.yaml).
mkdir -p "$QUOR_ROOT/robot_cmds"
cp -f "$SRC/sim/robot_cmds/"* "$QUOR_ROOT/robot_cmds/"
# Robot data of the simulated robot (serial number); kept once written.
cp -rn "$IMPTSRC/." "$QUOR_IMPTDATA/"
if [ "$BACKEND" = master ]; then
  # Robot data of an earlier default (a sorla, which has no damping
  # controller for the emergency stop) moves to the shipped sorlc2.
  if grep -qx 'sn: PF_SORLA_0001' "$QUOR_IMPTDATA/sn.yaml" 2>/dev/null; then
    cp "$IMPTSRC/sn.yaml" "$QUOR_IMPTDATA/sn.yaml.tmp" && mv "$QUOR_IMPTDATA/sn.yaml.tmp" "$QUOR_IMPTDATA/sn.yaml"
  fi
  # The drive file of the robot from the sorl point-foot template, with no
  # device name of its own so that the launch file's interface (ecm0) holds.
  sn=$(sed -n 's/^sn: *//p' "$QUOR_IMPTDATA/sn.yaml")
  case "$sn" in *[!A-Za-z0-9_-]*) echo "run.sh: serial number '$sn' is not valid" >&2; sn="" ;; esac
  drive="$QUOR_IMPTDATA/ethercat/ethercat_$sn.yaml"
  if [ -n "$sn" ] && [ ! -e "$drive" ]; then
    mkdir -p "$QUOR_IMPTDATA/ethercat"
    sed 's/^device_name:.*/device_name: ""/' "$SRC/ecat_relay/config/ethercat_PF_SORL_xxx.yaml" >"$drive.tmp"
    mv -n "$drive.tmp" "$drive"
    rm -f "$drive.tmp"
  fi
fi
# Policy folders of the point-foot controllers. No trained policies ship with
# the source: the simulated robot runs the generated test policies (small
# networks with fixed random weights).
cmake --build "$BUILD" --target kest1_test_policies >/dev/null
cp -rn "$SRC/$BUILD/kest1_controllers/test/policies/etc/." "$QUOR_ROOT/etc/"

LOG=$RUN/log/quorlaunch.log
cd "$RUN"
# Own session: a Ctrl-C on the terminal reaches this script only, which
# then asks the launcher to stop every node.
setsid "$QUOR_BIN_PATH/quorlaunch" "$LAUNCH" >>"$LOG" 2>&1 &
launcher=$!
trap 'echo "Stopping (nodes get SIGTERM, up to 10 s each)..."; kill -TERM "$launcher" 2>/dev/null || true' INT TERM
echo "quorlaunch running (pid $launcher). Logs: $LOG and $RUN/log/quor_apps.log"
echo "Nodes: $QUOR_BIN_PATH/quornode status <name>. Stop with Ctrl-C."
status=0
while kill -0 "$launcher" 2>/dev/null; do
  wait "$launcher" && status=0 || status=$?
done
echo "quorlaunch ended (status $status)."
exit "$status"
