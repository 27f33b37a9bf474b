# Sourced by the scripts that start the simulated robot through
# scripts/run.sh inside private mount and network namespaces (the
# walk-through test, scripts/long-run.sh). They set SRC and BUILD first.

# stop_robot: run.sh (RUNSH) and the launcher it started, the launcher's
# whole process group killed when it does not end in time (SCALE times 30 s).
stop_robot() {
  local pid
  [ -n "${RUNSH:-}" ] && kill -TERM "$RUNSH" 2>/dev/null
  pid=$(tr -dc 0-9 <"$SRC/run/quorlaunch.lock" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 $((150 * ${SCALE:-1}))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null
  fi
}

# private_robot_folders NAME: a private /tmp, loopback up, and a fresh run/
# folder over the checkout's, kept in WORK=$BUILD/NAME.XXXXXX (so that its
# logs stay for a look); stand-ins of the system commands the robot manager
# may call first in PATH. A checkout or build tree under /tmp (a CI clone) is
# bound back into the new /tmp through a descriptor of the old one. Then in
# SRC.
private_robot_folders() {
  local keep=() p t c
  for p in "$SRC" "$BUILD"; do
    case $p in /tmp/?*) t=${p#/tmp/}; keep+=("${t%%/*}") ;; esac
  done
  exec 9</tmp
  mount -t tmpfs tmpfs /tmp
  for t in "${keep[@]}"; do
    mkdir -p "/tmp/$t"
    mount --no-canonicalize --bind "/proc/self/fd/9/$t" "/tmp/$t" || { echo "FAIL: cannot keep /tmp/$t reachable"; exit 1; }
  done
  exec 9<&-
  ip link set lo up 2>/dev/null || python3 -c 'import socket,fcntl,struct
s=socket.socket(); f=fcntl.ioctl(s,0x8913,struct.pack("16sH14x",b"lo",0)); fl=struct.unpack("16sH14x",f)[1]|1
fcntl.ioctl(s,0x8914,struct.pack("16sH14x",b"lo",fl))'
  WORK=$(mktemp -d "$BUILD/$1.XXXXXX")
  mkdir -p "$WORK/run" "$SRC/run"
  mount --bind "$WORK/run" "$SRC/run"
  mkdir -p "$WORK/stubs"
  for c in reboot ping setserial; do printf '#!/bin/sh\nexit 0\n' >"$WORK/stubs/$c"; chmod +x "$WORK/stubs/$c"; done
  export PATH="$WORK/stubs:$PATH"
  cd "$SRC" || exit 1
}
