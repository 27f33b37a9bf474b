#!/usr/bin/env bash
# Installs what is needed, builds, and starts the simulated robot: quorlaunch
# with config/launch/sim.yaml. Everything the system writes goes to ./run/ of
# the checkout (install root, robot data, logs), never to /opt/zelk.
# Ctrl-C or SIGTERM stops every node, then the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD_DIR:-build}
bash scripts/deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"

RUN=$SRC/run
export QUOR_ROOT=$RUN/install
export QUOR_IMPTDATA=$RUN/imptdata
export QUOR_BIN_PATH=$SRC/$BUILD/bin
export QUOR_PLUGIN_PATH=$SRC/$BUILD/lib
mkdir -p "$QUOR_ROOT/etc" "$QUOR_IMPTDATA" "$RUN/log" "$RUN/dev"
# Configuration of the nodes (the robot's install/etc); files already in
# run/ are kept, so local edits survive a restart.
cp -rn "$SRC/config/etc/." "$QUOR_ROOT/etc/"
mkdir -p "$QUOR_ROOT/etc/ecat_relay/config"
cp -rn "$SRC/ecat_relay/config/." "$QUOR_ROOT/etc/ecat_relay/config/"
# The robot manager's default drive parameter templates, from the same files.
mkdir -p "$QUOR_ROOT/etc/dorvex"
cp -n "$SRC/ecat_relay/config/ethercat_KEST1_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_KEST.yaml"
cp -n "$SRC/ecat_relay/config/ethercat_PF_SORL_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_PF_SORLA.yaml"
# Stand-ins for the robot's outside commands, first in the robot manager's
# PATH (config/launch/sim.yaml).
mkdir -p "$QUOR_ROOT/robot_cmds"
cp -f "$SRC/sim/robot_cmds/"* "$QUOR_ROOT/robot_cmds/"
# Robot data of the simulated robot (serial number); kept once written.
cp -rn "$SRC/config/imptdata/." "$QUOR_IMPTDATA/"
# Policy folders of the point-foot controllers. No trained policies ship with
# the source: the simulated robot runs the generated test policies (small
# networks with fixed random weights).
cmake --build "$BUILD" --target kest1_test_policies >/dev/null
cp -rn "$SRC/$BUILD/kest1_controllers/test/policies/etc/." "$QUOR_ROOT/etc/"

LOG=$RUN/log/quorlaunch.log
cd "$RUN"
# Own session: a Ctrl-C on the terminal reaches this script only, which
# then asks the launcher to stop every node.
setsid "$QUOR_BIN_PATH/quorlaunch" "$SRC/config/launch/sim.yaml" >>"$LOG" 2>&1 &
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
