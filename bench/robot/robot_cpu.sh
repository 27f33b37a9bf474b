#!/usr/bin/env bash
# CPU of the whole simulated robot, per process: scripts/run.sh on a built
# tree, then the SDK client's stand and walk, each state held for a window in
# which every node's CPU time is sampled from /proc. Run by hand (root):
#   bench/robot/robot_cpu.sh SOURCE_DIR BUILD_DIR [bridge|master] [SECONDS]
# Pin it to two cores with taskset to compare runs. Prints one line per
# process and state: percent of one core; ROBOT_CPU_THREADS=NAME also prints
# the threads of the processes named NAME. The robot stands and walks only
# once calibrated: it is calibrated first (the gamepad's L1+R1 with the
# calibration program, as an operator does; ROBOT_CPU_CALIBRATE=0 skips it). Runs in private mount and network
# namespaces, like the walk-through test (fixed ports, /tmp/quorlaunch).
set -uo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
BACKEND=${3:-bridge}
WINDOW=${4:-15}

if [ -z "${ROBOT_CPU_INSIDE:-}" ]; then
  exec env ROBOT_CPU_INSIDE=1 unshare --mount --net --propagation private "$0" "$@"
fi
cleanup() {
  [ -n "${RUNSH:-}" ] && kill -TERM "$RUNSH" 2>/dev/null && wait "$RUNSH" 2>/dev/null
}
trap cleanup EXIT
exec 9</tmp
mount -t tmpfs tmpfs /tmp
for p in "$SRC" "$BUILD"; do
  case $p in /tmp/?*) t=${p#/tmp/}; t=${t%%/*}; mkdir -p "/tmp/$t"; mount --bind "/proc/self/fd/9/$t" "/tmp/$t" ;; esac
done
exec 9<&-
ip link set lo up
WORK=$(mktemp -d /tmp/robotcpu.XXXXXX)
mkdir -p "$WORK/run" "$SRC/run" "$WORK/stubs"
mount --bind "$WORK/run" "$SRC/run"
for c in reboot ping setserial; do printf '#!/bin/sh\nexit 0\n' >"$WORK/stubs/$c"; chmod +x "$WORK/stubs/$c"; done
export PATH="$WORK/stubs:$PATH"
cd "$SRC"
QUOR_SIM_BACKEND=$BACKEND BUILD_DIR=$BUILD QUOR_SKIP_BUILD=1 scripts/run.sh >"$WORK/run.out" 2>&1 &
RUNSH=$!
IMPT=$SRC/run/imptdata
[ "$BACKEND" = master ] && IMPT=$SRC/run/imptdata-ecm
sdk() { QUOR_IMPTDATA=$IMPT "$BUILD/bin/sdk_client" "$@" >"$WORK/sdk.out" 2>&1; }
for _ in $(seq 1 300); do sdk info 0.5 && break; sleep 0.5; done
sdk info 0.5 || {
  echo "robot did not come up"
  tail -30 "$WORK/run.out"
  cat "$WORK/sdk.out"
  tail -40 "$SRC/run/log/quorlaunch.log"
  exit 1
}
sleep 5

# One calibration: a fresh run folder holds no offsets on either back-end.
apps=$SRC/run/log/quor_apps.log
if [ "${ROBOT_CPU_CALIBRATE:-1}" = 1 ]; then
  "$BUILD/bin/quornode" start calibration >/dev/null 2>&1
  calibrated=0
  for _ in $(seq 1 240); do
    grep -q "Calibration success" "$apps" 2>/dev/null && { calibrated=1; break; }
    grep -q "\[Calibrate Joints\] Starting" "$apps" 2>/dev/null || "$BUILD/bin/gamepad_sim" press L1 R1 >/dev/null 2>&1
    sleep 1
  done
  "$BUILD/bin/quornode" stop calibration >/dev/null 2>&1
  [ "$calibrated" = 1 ] || echo "calibration did not succeed: stand and walk hold the joints"
  sleep 2
fi

LAUNCHER=$(tr -dc 0-9 <"$SRC/run/quorlaunch.lock")
# sample STATE: CPU of the launcher and every process below it over the window.
sample() {
  python3 - "$1" "$WINDOW" "$LAUNCHER" <<'PY'
import os, sys, time
state, window, root = sys.argv[1], float(sys.argv[2]), sys.argv[3]
tick = os.sysconf("SC_CLK_TCK")
def procs():
    stats = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            st = open(f"/proc/{p}/stat").read()
            cmd = open(f"/proc/{p}/cmdline").read().split("\0")
        except OSError:
            continue
        rest = st[st.rindex(")") + 2:].split()
        # A script's name, not its interpreter's.
        name = os.path.basename(cmd[1] if "python" in cmd[0] and len(cmd) > 1 else cmd[0])
        stats[p] = (rest[1], name or st[st.index("(") + 1:st.rindex(")")], int(rest[11]) + int(rest[12]))
    out = {}
    for p, (ppid, name, cpu) in stats.items():
        q = p
        while q in stats and q != root:
            q = stats[q][0]
        if q == root:
            out[p] = (name, cpu)
    return out
def threads(pids):
    out = {}
    for p in pids:
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                st = open(f"/proc/{p}/task/{t}/stat").read()
                rest = st[st.rindex(")") + 2:].split()
                out[(p, t)] = (st[st.index("(") + 1:st.rindex(")")], int(rest[11]) + int(rest[12]))
        except OSError:
            pass
    return out
watch = os.environ.get("ROBOT_CPU_THREADS", "")
a, t0 = procs(), time.monotonic()
ta = threads([p for p, (n, _) in a.items() if n == watch])
time.sleep(window)
b, t1 = procs(), time.monotonic()
tb = threads([p for p, (n, _) in b.items() if n == watch])
for key, (name, cpu) in sorted(tb.items()):
    if key in ta:
        print(f"{state:8s} {watch + ' thread ' + key[1] + ' ' + name:28s} {100.0 * (cpu - ta[key][1]) / tick / (t1 - t0):6.1f} %")
rows, total = [], 0.0
for p, (name, cpu) in b.items():
    if p in a:
        pct = 100.0 * (cpu - a[p][1]) / tick / (t1 - t0)
        rows.append((pct, name, p))
        total += pct
for pct, name, p in sorted(rows, reverse=True):
    if pct >= 0.05:
        print(f"{state:8s} {name:28s} {pct:6.1f} %")
print(f"{state:8s} {'whole robot':28s} {total:6.1f} %")
PY
}
sample damping
sdk stand || { echo "stand failed"; cat "$WORK/sdk.out"; }
sleep 2
sample stand
sdk walk || { echo "walk failed"; cat "$WORK/sdk.out"; }
sleep 2
sample walk
