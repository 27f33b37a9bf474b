#!/usr/bin/env bash
# Installs what is needed, builds what the robot runs, and starts the
# simulated robot: quorlaunch with config/launch/sim.yaml. Everything the
# system writes goes to ./run/ of the checkout (install root, robot data,
# logs), never to /opt/zelk.
# Ctrl-C or SIGTERM stops every node, then the launcher.
# QUOR_SIM_BACKEND=master runs the joints on the EtherCAT master process
# zelk_ecm over a simulated EtherCAT line (config/launch/sim_ecm.yaml, robot
# data in run/imptdata-ecm; needs root for the veth pair); the default
# "bridge" runs config/launch/sim.yaml.
# BUILD_DIR picks the build tree (default build); QUOR_SKIP_BUILD=1 starts
# what that tree already holds, without installing packages or building.
# The tree's robot-run.env names the run folder, whose robot.env names the
# robot data, for the tree's tools (gamepad_sim press, sdk_client).
# One robot per run folder: while one runs, a second run.sh (or quorlaunch
# started in run/) is refused with status 1 and changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD_DIR:-build}
case "$BUILD" in
  /*) BUILD_ABS=$BUILD ;;
  *) BUILD_ABS=$SRC/$BUILD ;;
esac
RUN=$SRC/run
mkdir -p "$RUN"

refuse() {
  local pid
  pid=$(head -c 32 "$2" 2>/dev/null | tr -dc 0-9 || true)
  echo "scripts/run.sh: $1 already runs in $RUN${pid:+ (pid $pid)}: one robot per run folder." \
    "Stop it first (Ctrl-C in its terminal${pid:+, or kill -TERM $pid})." >&2
  exit 1
}
# Held for the whole run (not handed to the launcher), so that two scripts
# started together cannot both install and start.
exec 9>>"$RUN/run.lock"
flock -n 9 || refuse "another scripts/run.sh" "$RUN/run.lock"
echo $$ >"$RUN/run.lock"
# The launcher's own lock: also held by a quorlaunch started by hand in run/.
rc=0
flock -n -E 75 "$RUN/quorlaunch.lock" true 9>&- || rc=$?
[ "$rc" -ne 75 ] || refuse "a robot" "$RUN/quorlaunch.lock"

if [ "${QUOR_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/deps.sh
  # Same tree settings and compiler cache as scripts/test.sh, so that either
  # script reuses what the other compiled. A new tree uses Ninja (an existing
  # one keeps its generator).
  export CCACHE_BASEDIR=$SRC CCACHE_NOHASHDIR=1
  gen=()
  [ -f "$BUILD_ABS/CMakeCache.txt" ] || gen=(-G Ninja)
  cmake "${gen[@]}" -S . -B "$BUILD_ABS" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_DEBUG_INFO=0 -DQUOR_UNITY_BUILD=ON
  # Only what the robot runs; the tests are scripts/test.sh's.
  cmake --build "$BUILD_ABS" -j"$(nproc)" --target sim_robot
fi

BACKEND=${QUOR_SIM_BACKEND:-bridge}
case "$BACKEND" in
  bridge) LAUNCH=$SRC/config/launch/sim.yaml; IMPTDATA=$RUN/imptdata; IMPTSRC=$SRC/config/imptdata ;;
  master) LAUNCH=$SRC/config/launch/sim_ecm.yaml; IMPTDATA=$RUN/imptdata-ecm; IMPTSRC=$SRC/config/imptdata-ecm ;;
  *) echo "QUOR_SIM_BACKEND must be bridge or master, not $BACKEND" >&2; exit 2 ;;
esac
export QUOR_ROOT=$RUN/install
export QUOR_IMPTDATA=$IMPTDATA
export QUOR_RUN_DIR=$RUN
export QUOR_BIN_PATH=$BUILD_ABS/bin
export PATH="$QUOR_BIN_PATH:$PATH"  # quornode for the calibration program
export QUOR_PLUGIN_PATH=$BUILD_ABS/lib
mkdir -p "$QUOR_ROOT/etc" "$QUOR_IMPTDATA" "$RUN/log" "$RUN/dev"
# Configuration of the nodes (the robot's install/etc). A file is installed
# when its source changed since it was last installed (or it is missing), so
# a changed configuration or a regenerated policy takes effect on the next
# start, while a local edit in run/install of a file whose source did not
# change is kept. Robot data (run/imptdata) is never overwritten.
MANIFEST=$QUOR_ROOT/.installed  # "<sha256 of the installed source> <path under run/install>"
declare -A installed=()
if [ -f "$MANIFEST" ]; then
  while read -r hash path; do installed[$path]=$hash; done <"$MANIFEST"
fi
updated=0
# install_file SRC DST [HASH]: HASH is SRC's sha256 when already known.
install_file() {
  local src=$1 dst=$2 hash=${3:-} key
  key=${dst#"$QUOR_ROOT"/}
  if [ -z "$hash" ]; then
    hash=$(sha256sum <"$src")
    hash=${hash%% *}
  fi
  if [ -e "$dst" ]; then
    [ "${installed[$key]:-}" = "$hash" ] && return 0
    cmp -s "$src" "$dst" && { installed[$key]=$hash; return 0; }
  fi
  # No node runs while this script holds the run folder: a plain copy.
  [ -d "${dst%/*}" ] || mkdir -p "${dst%/*}"
  cp -f "$src" "$dst"
  updated=$((updated + 1))
  installed[$key]=$hash
}
install_tree() {
  local src=$1 dst=$2 hash path
  # One checksum run per tree: a start with nothing changed forks little.
  while IFS= read -r line; do
    hash=${line%% *}
    path=${line#*  }
    install_file "$path" "$dst/${path#"$src"/}" "$hash"
  done < <(find "$src" -type f -print0 | xargs -0 -r sha256sum)
}
install_tree "$SRC/config/etc" "$QUOR_ROOT/etc"
install_tree "$SRC/ecat_relay/config" "$QUOR_ROOT/etc/ecat_relay/config"
# Bus configurations of the EtherCAT master process and its drive templates
# (the bridge's sorl templates).
install_tree "$SRC/ethercat/config" "$QUOR_ROOT/etc/zelk_ethercat/config"
for f in ethercat_PF_SORL_xxx.yaml ethercat_WL_V728K_xxx.yaml; do
  install_file "$SRC/ecat_relay/config/$f" "$QUOR_ROOT/etc/zelk_ethercat/config/$f"
done
# The robot manager's default drive parameter templates, from the same files.
install_file "$SRC/ecat_relay/config/ethercat_KEST1_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_KEST.yaml"
install_file "$SRC/ecat_relay/config/ethercat_PF_SORL_xxx.yaml" "$QUOR_ROOT/etc/dorvex/ethercat_PF_SORLA.yaml"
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
# networks with fixed random weights, built with the robot).
POLICIES=$BUILD_ABS/kest1_controllers/test/policies/etc
if [ ! -d "$POLICIES" ]; then
  echo "scripts/run.sh: no generated policies in $POLICIES; build the target sim_robot first." >&2
  exit 1
fi
install_tree "$POLICIES" "$QUOR_ROOT/etc"
for key in "${!installed[@]}"; do echo "${installed[$key]} $key"; done | sort -k2 >"$MANIFEST.new"
mv -f "$MANIFEST.new" "$MANIFEST"
[ "$updated" -eq 0 ] || echo "Installed $updated changed configuration file(s) into $QUOR_ROOT/etc."

# Where the tools of this build tree (gamepad_sim press, sdk_client) find
# the running robot, wherever the tree is: the tree names the run folder, the
# run folder its robot data (robots in private mount namespaces, as the
# tests start them, share the run folder's path but not what it holds).
tmp=$(mktemp "$BUILD_ABS/robot-run.env.XXXXXX")
printf 'QUOR_RUN_DIR=%s\n' "$RUN" >"$tmp"
mv -f "$tmp" "$BUILD_ABS/robot-run.env"
tmp=$(mktemp "$RUN/robot.env.XXXXXX")
printf 'QUOR_IMPTDATA=%s\n' "$QUOR_IMPTDATA" >"$tmp"
mv -f "$tmp" "$RUN/robot.env"

LOG=$RUN/log/quorlaunch.log
cd "$RUN"
# Own session: a Ctrl-C on the terminal reaches this script only, which
# then asks the launcher to stop every node. The launcher's output and its
# nodes' go through one pipe to quorlogrotate (rotated at 10 MiB, 5 older
# files kept, like run/log/quor_apps.log); it ends once the last writer has.
setsid "$QUOR_BIN_PATH/quorlaunch" "$LAUNCH" 9>&- > >(exec "$QUOR_BIN_PATH/quorlogrotate" "$LOG" 9>&-) 2>&1 &
launcher=$!
trap 'echo "Stopping (nodes get SIGTERM one after another; see README for the time)..."; kill -TERM "$launcher" 2>/dev/null || true' INT TERM
echo "quorlaunch running (pid $launcher). Logs: $LOG and $RUN/log/quor_apps.log"
echo "Nodes: $QUOR_BIN_PATH/quornode list | status <name>. Stop with Ctrl-C."
status=0
while kill -0 "$launcher" 2>/dev/null; do
  wait "$launcher" && status=0 || status=$?
done
echo "quorlaunch ended (status $status)."
exit "$status"
